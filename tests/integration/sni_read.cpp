// Reads ClientHello records, one per line in hex, and prints what the
// filter's server-name reader makes of each: "RESULT NAME" (NAME "-" when
// none). Each record is read whole and one byte per call; the two must
// agree, else the program fails (status 1).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "datapipe/dpenv_standalone.h"
#include "urlfilter/https_sni.h"

namespace {

bool unhex(const std::string& line, std::vector<u8>* out) {
  out->clear();
  std::string h;
  for (char c : line)
    if (c != ':' && c != ' ' && c != '\n' && c != '\r') h += c;
  if (h.size() % 2) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    unsigned v;
    if (sscanf(h.c_str() + i, "%2x", &v) != 1) return false;
    out->push_back(u8(v));
  }
  return true;
}

std::string run(const std::vector<u8>& b, bool bytewise) {
  https_sni_parser_state* st = https_sni_parser_state_create();
  int r = 0;
  if (bytewise) {
    for (size_t i = 0; i < b.size() && r == 0; i++) r = https_sni_parse(st, &b[i], 1);
  } else {
    r = https_sni_parse(st, b.data(), u32(b.size()));
  }
  const char* n = https_sni_parser_get_sni(st);
  std::string out = std::to_string(r) + " " + (n ? n : "-");
  https_sni_parser_state_destroy(st);
  return out;
}

}  // namespace

int main() {
  dpstandalone::start(dpstandalone::quiet);
  if (https_sni_names_create() != 0) return 2;
  char buf[1 << 16];
  std::vector<u8> b;
  int rc = 0;
  while (fgets(buf, sizeof buf, stdin)) {
    if (!unhex(buf, &b) || b.empty()) continue;
    const std::string whole = run(b, false), bytewise = run(b, true);
    printf("%s\n", whole.c_str());
    if (whole != bytewise) {
      fprintf(stderr, "sni_read: one byte per call gives %s\n", bytewise.c_str());
      rc = 1;
    }
  }
  return rc;
}
