// Helpers of the codec tests.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "mqtt/packets/packets.h"

namespace nerra::mqtt::packets::testing {

// "30 07 00 03" or "3007 0003" -> bytes; quoted runs ('a/b') are taken as text.
inline std::string Hex(std::string_view s) {
  std::string out;
  int hi = -1;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'') {
      size_t end = s.find('\'', i + 1);
      out.append(s.substr(i + 1, end - i - 1));
      i = end;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Encodes `pk` with its own encoder and returns the bytes (failing the test on an error).
inline std::string EncodeOk(Packet pk) {
  ByteBuffer out;
  Status st = pk.Encode(out);
  EXPECT_TRUE(st.ok()) << st.error().message();
  return out.Release();
}

// Decodes a whole packet (header and body).
inline Result<Packet> Decode(std::string_view bytes, uint8_t version) {
  return DecodePacket(bytes, version);
}

// The code carried by a failed status, or a placeholder text for success.
inline std::string CodeText(const Status& st) {
  if (st.ok()) return "<ok>";
  const Code* c = AsCode(st.error());
  return c == nullptr ? "<no code>" : std::string(c->reason);
}

// When NERRA_WRITE_CORPUS names a directory, writes `bytes` there as a seed of the decoder's fuzz
// target: one byte choosing the protocol version, then the packet stream.
inline void WriteSeed(const std::string& name, uint8_t version, std::string_view bytes) {
  const char* dir = std::getenv("NERRA_WRITE_CORPUS");
  if (dir == nullptr || *dir == 0) return;
  std::string file = std::string(dir) + "/";
  for (char c : name) file.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  std::ofstream out(file, std::ios::binary);
  out.put(static_cast<char>(version >= 3 ? version - 3 : 1));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace nerra::mqtt::packets::testing
