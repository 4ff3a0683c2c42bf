// Placeholder for the broker's log bridge until its own implementation lands beside it: the
// handler the broker writes its log through, over the node's handler.
#pragma once

#include <memory>

#include "log/log.h"

namespace nerra::mqttsrv {

inline std::shared_ptr<log::Handler> NewZolvoLogHandler(std::shared_ptr<log::Handler> inner) {
  return inner;
}

}  // namespace nerra::mqttsrv
