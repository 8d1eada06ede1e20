// Writing packets into a pcap file and reading an independent decoder's
// view of it: the wire-format tests of every layer share these.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform::testing {

// Link types of the files written.
constexpr u32 kPcapEthernet = 1;
constexpr u32 kPcapRawIp = 101;
// PPP frames with or without address and control fields (LINKTYPE_PPP).
constexpr u32 kPcapPpp = 9;

// A classic pcap file (microsecond timestamps), written big-endian so that
// readers meet the byte-swapped variant too.
class PcapFile {
 public:
  explicit PcapFile(u32 linktype) : linktype_(linktype) {}
  void add(const u8* data, size_t len, u64 ts_us = 0);
  void add(const std::vector<u8>& frame, u64 ts_us = 0) { add(frame.data(), frame.size(), ts_us); }
  size_t count() const { return frames_; }
  // The file's bytes; write() stores them at `path`, false on failure.
  std::vector<u8> bytes() const;
  bool write(const std::string& path) const;

 private:
  u32 linktype_;
  size_t frames_ = 0;
  std::vector<u8> records_;
};

// The path of an executable found on PATH (or /usr/bin, /usr/sbin), or "".
std::string find_tool(const char* name);
// True when Debian's /usr/bin/python3 can import scapy.
bool have_scapy();
// True under CI (CI=true), where a missing tool fails a test that needs it
// instead of skipping it: a check that never ran must not pass.
bool tools_required();

// The output lines of a shell command, stderr dropped.
std::vector<std::string> run_lines(const std::string& cmd);
// A fresh file name under the temporary directory.
std::string temp_file(const std::string& stem);
// The file `name` in the folder of the source file `source` (a test's
// __FILE__). The compiler cache has objects name their sources relative to
// the folder they were compiled in, which is the test program's own: a
// relative `source` is taken from there, whatever the working directory.
std::string beside_source(const char* source, const std::string& name);
// tshark says "Capturing on" a moment before its capture is live: runs
// `probe` (which sends one packet the capture's filter takes) every 100 ms
// until the file at `pcap` grows, at most 10 s; false if it never does.
bool wait_capture_live(const std::string& pcap, const std::function<void()>& probe);
// Splits a tshark -T fields line at tabs.
std::vector<std::string> split_tabs(const std::string& line);

}  // namespace platform::testing

// In a test body: go on only when the tool named by `what` is there
// (`present`); else skip the test, or fail it under CI=true.
#define REQUIRE_TOOL(present, what)                                                           \
  if (present) {                                                                              \
  } else if (::platform::testing::tools_required())                                           \
    FAIL() << "needs " << what << ", which is missing (CI=true: scripts/bootstrap installs it)"; \
  else                                                                                        \
    GTEST_SKIP() << "needs " << what << " (scripts/bootstrap installs it)"
