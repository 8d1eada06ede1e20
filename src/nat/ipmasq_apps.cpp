// The gateway descriptors of the list `allapps`, in list order: names,
// protocols and port tables. Their operations come with the gateways; until
// then a bound gateway only keeps its packets out of acceleration.
#include "nat/ipmasq_entry.h"
#include "nat/ipmasq_internal.h"

namespace {

constexpr masqapp_ports kFtpPorts[] = {{21, 21}, {0, 0}};
constexpr masqapp_ports kH323Ports[] = {{1720, 1720}, {0, 0}};
constexpr masqapp_ports kMsimPorts[] = {{1863, 0}, {0, 0}};
constexpr masqapp_ports kTftpPorts[] = {{69, 0}, {0, 0}};
constexpr masqapp_ports kPptpPorts[] = {{1723, 1723}, {0, 0}};
constexpr masqapp_ports kRtspPorts[] = {{554, 0}, {5004, 0}, {0, 0}};
constexpr masqapp_ports kMmsPorts[] = {{1755, 1755}, {0, 0}};
constexpr masqapp_ports kSipPorts[] = {{5060, 0}, {0, 0}};

// The SICCT gateway is chosen by content, not by port: until it reads
// payloads it serves no entry.
int masqapp_sicct_matching(masqapp*, ipmasqentry*) { return 0; }

masqapp app(const char* name, u8 protocol, const masqapp_ports* ports) {
  masqapp a{};
  a.name = name;
  a.protocol = protocol;
  a.ports = ports;
  return a;
}

}  // namespace

masqapp masqapp_ftp_struct = app("ftp", 6, kFtpPorts);
masqapp masqapp_h323_struct = app("h323", 6, kH323Ports);
masqapp masqapp_msim_struct = app("msim", 6, kMsimPorts);
masqapp masqapp_igmp_struct = app("igmp", 2, nullptr);
masqapp masqapp_tftp_struct = app("tftp", 17, kTftpPorts);
masqapp masqapp_pptp_struct = app("pptp", 6, kPptpPorts);
masqapp masqapp_rtsp_struct = app("rtsp", 6, kRtspPorts);
masqapp masqapp_mms_struct = app("mms", 6, kMmsPorts);
masqapp masqapp_sicct_struct = [] {
  masqapp a = app("sicct", 17, nullptr);
  a.matching = masqapp_sicct_matching;
  return a;
}();
masqapp masqapp_sip_struct = app("sip", 17, kSipPorts);

masqapp* const ipmasq_app_descs[] = {&masqapp_ftp_struct,  &masqapp_h323_struct, &masqapp_msim_struct,
                                     &masqapp_igmp_struct, &masqapp_tftp_struct, &masqapp_pptp_struct,
                                     &masqapp_rtsp_struct, &masqapp_mms_struct,  &masqapp_sicct_struct,
                                     &masqapp_sip_struct,  nullptr};
