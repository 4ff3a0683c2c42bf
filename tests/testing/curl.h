// curl as a test's HTTP client, asking again after the Retry-After of every 429: a request over a
// node's request rate is refused whole, and the polite client waits as told instead of failing.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "testing/command.h"

namespace nerra::test {

struct CurlAnswer {
  int status = 0;      // the HTTP status; 0 when no answer came (curl's message is in `output`)
  std::string output;  // what curl wrote (the body unless `-o` sent it to a file, and errors)
};

// Runs `curl -sS <args>`; `args` name the URL and any options. A 429 is asked again after the
// whole seconds its Retry-After names (at most `give_up` of waiting in all); an answer without a
// sane Retry-After is answered as it is.
inline CurlAnswer Curl(const std::string& args,
                       std::chrono::seconds give_up = std::chrono::seconds(120)) {
  for (auto waited = std::chrono::seconds(0);;) {
    CommandResult r =
        RunCommand("curl -sS " + args + " -w '\\n%{http_code} %header{retry-after}' 2>&1");
    CurlAnswer a;
    const size_t nl = r.output.rfind('\n');
    const std::string last = nl == std::string::npos ? r.output : r.output.substr(nl + 1);
    a.output = nl == std::string::npos ? "" : r.output.substr(0, nl);
    int retry = 0;
    if (std::sscanf(last.c_str(), "%d %d", &a.status, &retry) < 1) a.output = r.output;
    if (a.status != 429 || retry < 1 || retry > 60 || waited >= give_up) return a;
    std::this_thread::sleep_for(std::chrono::seconds(retry));
    waited += std::chrono::seconds(retry);
  }
}

}  // namespace nerra::test
