/*
 * Builds capture files in memory and helps tests hand them to outside programs. PcapFile::add
 * collects records, bytes puts the file header in front of them, and write saves the result. The
 * free functions find tools, run a command and return its output lines, name temporary files and
 * wait until a live capture is recording.
 */
#include "platform/testing/pcap_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace platform::testing {

namespace {

void put32(std::vector<u8>& v, u32 x) {
  u8 b[4];
  put_be32(b, x);
  v.insert(v.end(), b, b + 4);
}
void put16(std::vector<u8>& v, u16 x) {
  u8 b[2];
  put_be16(b, x);
  v.insert(v.end(), b, b + 2);
}

}  // namespace

void PcapFile::add(const u8* data, size_t len, u64 ts_us) {
  // The time is split into seconds and microseconds: 2500000 becomes 2 and 500000.
  put32(records_, u32(ts_us / 1000000));
  put32(records_, u32(ts_us % 1000000));
  // Captured length and original length are equal because frames are stored whole.
  put32(records_, u32(len));
  put32(records_, u32(len));
  records_.insert(records_.end(), data, data + len);
  frames_++;
}

std::vector<u8> PcapFile::bytes() const {
  std::vector<u8> f;
  // Readers learn the byte order from this magic number; put32 and put16 write big-endian on every
  // host.
  put32(f, 0xA1B2C3D4u);
  put16(f, 2);
  put16(f, 4);
  put32(f, 0);
  put32(f, 0);
  put32(f, 65535);
  put32(f, linktype_);
  f.insert(f.end(), records_.begin(), records_.end());
  return f;
}

bool PcapFile::write(const std::string& path) const {
  const std::vector<u8> f = bytes();
  FILE* out = fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool ok = fwrite(f.data(), 1, f.size(), out) == f.size();
  // fclose stands first so that the file is closed even after a short write; its result also
  // reveals errors in flushing buffered data.
  return fclose(out) == 0 && ok;
}

std::string find_tool(const char* name) {
  const char* path = getenv("PATH");
  // The fixed directories come last, so a tool found through PATH wins.
  std::stringstream dirs(std::string(path ? path : "") + ":/usr/bin:/usr/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string p = dir + "/" + name;
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

bool have_scapy() { return system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") == 0; }

bool tools_required() {
  const char* ci = getenv("CI");
  return ci && strcmp(ci, "true") == 0;
}

std::vector<std::string> run_lines(const std::string& cmd) {
  std::vector<std::string> lines;
  // The command's own errors are kept aside: when it fails, the test's
  // output says why (a tool that could not start, or was killed).
  const std::string err = temp_file("run_lines_err");
  // The redirect is appended to the command text, so in a pipeline it covers only the last
  // command.
  FILE* p = popen((cmd + " 2>" + err).c_str(), "r");
  if (!p) {
    fprintf(stderr, "run_lines: cannot start '%s': %s\n", cmd.c_str(), strerror(errno));
    return lines;
  }
  char buf[8192];
  while (fgets(buf, sizeof buf, p)) {
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    lines.push_back(l);
  }
  // pclose waits for the command to end, so its error output is complete before it is read.
  const int status = pclose(p);
  if (status != 0) {
    std::string text;
    if (FILE* e = fopen(err.c_str(), "r")) {
      const size_t n = fread(buf, 1, 2048, e);
      text.assign(buf, n);
      fclose(e);
    }
    if (WIFSIGNALED(status))
      fprintf(stderr, "run_lines: '%s' killed by signal %d: %s\n", cmd.c_str(), WTERMSIG(status), text.c_str());
    else
      fprintf(stderr, "run_lines: '%s' exited %d: %s\n", cmd.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : status,
              text.c_str());
  }
  unlink(err.c_str());
  return lines;
}

bool wait_capture_live(const std::string& pcap, const std::function<void()>& probe) {
  auto size = [&] {
    struct stat st {};
    return stat(pcap.c_str(), &st) == 0 ? st.st_size : off_t{0};
  };
  // The file's head (written once at the start) first, then a packet.
  for (int i = 0; i < 100 && size() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Taken after a short pause so that the file head is already counted; only growth beyond it
  // means a packet.
  const off_t before = size();
  for (int i = 0; i < 100; i++) {
    // Probes are repeated because an early one may pass before the capture is listening; the loop
    // gives up after about ten seconds.
    probe();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (size() > before) return true;
  }
  return false;
}

std::string temp_file(const std::string& stem) {
  // The process id separates concurrent processes and the counter separates calls within one. Only
  // a name is made, no file.
  static std::atomic<unsigned> seq{0};
  const char* dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/" + stem + "." + std::to_string(getpid()) + "." +
         std::to_string(seq++);
}

std::string beside_source(const char* source, const std::string& name) {
  std::string dir(source);
  // Keeps the directory part: "t/a.cpp" gives "t", and a bare "a.cpp" gives an empty string.
  dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
  if (!dir.empty() && dir[0] == '/') return dir + "/" + name;
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink adds no terminating NUL, so the length bounds the string. For a relative source the
  // executable's directory is the base: "t/a.cpp" with "/b/run" leads to "/b/t/".
  std::string base = n > 0 ? std::string(exe, size_t(n)) : std::string(".");
  base = base.substr(0, base.rfind('/') == std::string::npos ? 1 : base.rfind('/'));
  return base + "/" + (dir.empty() ? "" : dir + "/") + name;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    // Empty fields are kept: two adjacent tabs yield an empty string between them, and an empty
    // line yields one empty field.
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

}  // namespace platform::testing
