// The broker's construction options and the limits and switches it runs with.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "log/log.h"
#include "mqtt/hooks.h"
#include "mqtt/listeners/listeners.h"

namespace boost::asio {
class io_context;
}

namespace nerra::mqtt {

struct Compatibilities {
  bool ObscureNotAuthorized = false;
  bool PassiveClientDisconnect = false;
  bool AlwaysReturnResponseInfo = false;
  bool RestoreSysInfoOnRestart = false;
  bool NoInheritedPropertiesOnAck = false;
};

struct Capabilities {
  int64_t MaximumClients = INT64_MAX;
  int64_t MaximumMessageExpiryInterval = 86400;
  int32_t MaximumClientWritesPending = 8192;
  uint32_t MaximumSessionExpiryInterval = UINT32_MAX;
  uint32_t MaximumPacketSize = 0;
  uint32_t maximumPacketID = 65535;
  uint16_t ReceiveMaximum = 1024;
  uint16_t MaximumInflight = 8192;
  uint16_t TopicAliasMaximum = 65535;
  uint8_t SharedSubAvailable = 1;
  uint8_t MinimumProtocolVersion = 3;
  Compatibilities Compatibilities;
  uint8_t MaximumQos = 2;
  uint8_t RetainAvailable = 1;
  uint8_t WildcardSubAvailable = 1;
  uint8_t SubIDAvailable = 1;
};

struct Options {
  std::vector<listeners::Config> Listeners;
  std::vector<HookLoadConfig> Hooks;
  // Absent: the defaults above.
  std::shared_ptr<mqtt::Capabilities> Capabilities;
  int ClientNetWriteBufferSize = 0;  // 2048 when 0
  int ClientNetReadBufferSize = 0;   // 2048 when 0
  // Absent: a text logger on standard output at INFO.
  std::optional<log::Logger> Logger;
  int64_t SysTopicResendInterval = 0;  // seconds; 1 when 0
  bool InlineClient = false;

  // The I/O context that runs the connections; absent: the broker runs its own I/O threads.
  boost::asio::io_context* IO = nullptr;
  // Bounds the time from accepting a connection to its CONNECT packet, in seconds (10 when 0).
  int ConnectDeadline = 0;
  // Connections accepted but not yet authenticated beyond this many are closed at once
  // (4096 when 0).
  int64_t MaximumUnauthenticated = 0;
  // Process each inbound packet on the runtime's blocking pool instead of the I/O thread, for
  // hooks that block (a synced store write in OnPublish). The connection still awaits each
  // packet before it reads the next.
  bool ProcessOnBlockingPool = false;

  void EnsureDefaults();
};

}  // namespace nerra::mqtt
