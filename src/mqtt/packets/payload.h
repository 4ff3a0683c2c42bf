// Payload: the application message of a PUBLISH, as immutable bytes shared by every copy of the
// packet. A message fanned out to many subscribers, retained, held in flight and queued for
// several writers is held once.
//
//   Payload p = std::string("hello");   // takes the bytes
//   Payload q = p;                      // shares them
//   std::string_view v = q;             // reads them
//
// Nothing changes bytes in place: assigning or appending makes new storage, so a holder never
// sees another holder's change. Equality compares the bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace nerra::mqtt::packets {

class Payload {
 public:
  Payload() = default;
  Payload(std::string bytes)  // NOLINT: implicit, a payload is its bytes
      : bytes_(bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes))) {}
  Payload(std::string_view bytes) : Payload(std::string(bytes)) {}  // NOLINT
  Payload(const char* bytes) : Payload(std::string(bytes)) {}       // NOLINT

  void assign(std::string_view bytes) { *this = Payload(bytes); }
  void assign(size_t n, char c) { *this = Payload(std::string(n, c)); }
  // New storage holding these bytes followed by `more`.
  Payload& operator+=(std::string_view more) {
    std::string joined(view());
    joined.append(more);
    return *this = Payload(std::move(joined));
  }

  size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }
  const char* data() const { return bytes_ ? bytes_->data() : ""; }
  char operator[](size_t i) const { return (*bytes_)[i]; }
  std::string_view view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }

  friend bool operator==(const Payload& a, const Payload& b) { return a.view() == b.view(); }
  friend bool operator==(const Payload& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Payload& a, const char* b) { return a.view() == b; }
  friend bool operator==(const Payload& a, const std::string& b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const Payload& p) { return os << p.view(); }

 private:
  std::shared_ptr<const std::string> bytes_;  // null when empty
};

}  // namespace nerra::mqtt::packets
