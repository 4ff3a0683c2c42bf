// The broker's construction options and the limits and switches it runs with.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/time_source.h"
#include "log/log.h"
#include "mqtt/hooks.h"
#include "mqtt/listeners/listeners.h"

namespace nerra::net {
class Runtime;
}

namespace nerra::mqtt {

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
  // Carried and handed to hooks; the broker neither advertises nor enforces it: shared
  // subscriptions are always accepted.
  uint8_t SharedSubAvailable = 1;
  uint8_t MinimumProtocolVersion = 3;
  uint8_t MaximumQos = 2;
  uint8_t RetainAvailable = 1;
  // Carried and handed to hooks; the broker neither advertises nor enforces it: wildcard filters
  // are always accepted.
  uint8_t WildcardSubAvailable = 1;
  // Carried and handed to hooks; the broker neither advertises nor enforces it: subscription
  // identifiers are always accepted.
  uint8_t SubIDAvailable = 1;
};

struct Options {
  std::vector<listeners::Config> Listeners;
  std::vector<HookLoadConfig> Hooks;
  // Absent: the defaults above.
  std::shared_ptr<mqtt::Capabilities> Capabilities;
  // Small packets written while more are queued are gathered up to this many bytes before one
  // write to the connection (2048 when 0).
  int ClientNetWriteBufferSize = 0;
  // A connection reads in chunks of at least this many bytes (2048 when 0). An idle connection
  // holds no read buffer at all, and a buffer grown for a large packet shrinks back after it.
  int ClientNetReadBufferSize = 0;
  // A read that fills its chunk finds the peer ahead of the broker: the next read takes twice as
  // much, up to this many bytes, so that what a publisher has in flight is processed (and, with
  // a hook that judges publishes together, stored) together; a read that does not fill its
  // chunk goes back to ClientNetReadBufferSize. 0: no larger reads.
  int ClientNetReadBufferMax = 0;
  // Absent: a text logger on standard output at INFO.
  std::optional<log::Logger> Logger;
  int64_t SysTopicResendInterval = 0;  // seconds; 1 when 0
  // Where the broker reads the time: message and session expiry, the in-flight and `$SYS`
  // sweeps, the waits for a subscriber's room. Required (RequiredTime); it must outlive the
  // broker.
  const TimeSource* Time = nullptr;
  bool InlineClient = false;

  // The runtime whose I/O threads run the connections and whose blocking pool runs
  // ProcessOnBlockingPool; absent: the broker runs a runtime of its own. It must outlive the
  // broker.
  net::Runtime* Runtime = nullptr;
  // Bounds each client's outbound queue by the payload and topic bytes of the deliveries it
  // holds, beside the count bound MaximumClientWritesPending (16 MiB when 0). A delivery larger
  // than the bound alone still enters an empty queue.
  size_t MaximumClientPendingBytes = 0;
  // Bounds the time from accepting a connection to its CONNECT packet, in seconds (10 when 0).
  int ConnectDeadline = 0;
  // Connections accepted but not yet authenticated beyond this many are closed at once
  // (4096 when 0).
  int64_t MaximumUnauthenticated = 0;
  // The largest first packet (the CONNECT, its will payload included) a connection may send
  // before it is authenticated; a larger one closes the connection as soon as its fixed header
  // shows the size (64 KiB when 0).
  int64_t MaximumConnectSize = 0;
  // The bytes that all connections not yet authenticated may hold together for CONNECTs larger
  // than one read chunk; a connection whose CONNECT finds no room is closed (16 MiB when 0).
  int64_t MaximumUnauthenticatedBytes = 0;
  // Process each inbound packet on the runtime's blocking pool instead of the I/O thread, for
  // hooks that block (a synced store write in OnPublish). The connection still awaits each
  // packet before it reads the next.
  bool ProcessOnBlockingPool = false;
  // Connections as part of the process's memory: what one authenticated connection holds at rest
  // (its client and session, its stream and TLS state), and the bytes they may hold together. A
  // CONNECT that would take them past it is refused ("quota exceeded", "server unavailable"
  // before version 5). 0: connections are bounded by MaximumClients alone.
  int64_t ClientMemoryBytes = 0;
  int64_t ClientsMemoryBudget = 0;
  // The memory the connections that ended held is handed back to the system (glibc keeps freed
  // pages otherwise, for good) once this many ended since the last time and their burst is over.
  // 0: never.
  int64_t ReleaseMemoryAfterEnded = 0;

  void EnsureDefaults();
  // The most connections ClientsMemoryBudget holds at ClientMemoryBytes each (INT64_MAX when not
  // bounded): beyond it a connection is closed as it is accepted.
  int64_t ClientsInMemoryBudget() const;
  // Of them, the most that may be authenticated: an eighth is kept for connections being set up
  // (their TLS handshake and CONNECT), so that a client beyond it is told by its CONNACK.
  int64_t AuthenticatedInMemoryBudget() const;
};

}  // namespace nerra::mqtt
