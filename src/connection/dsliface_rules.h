#pragma once

struct ipaccessset;
struct datapipe;
struct dslinterface;
struct sk_buff;

// Parses one access-rule text and appends it to the set: 0, or -1 when the
// text does not parse (left out) or memory is short. A reject rule for the
// NetBIOS ports alone is left out with 0: the NetBIOS filter covers them.
int parse_and_add_accessrule(ipaccessset* set, const char* text);
// The same without that exception, at the head of the set.
int parse_and_prepend_accessrule(ipaccessset* set, const char* text);
// The interface's IPv4 routes ("defaultroute" for Internet interfaces)
// registered on the routing pipe: 0 or -1.
int dsliface_add_ipv4_routes(dslinterface* iface, datapipe* rdp);
// The header text of a packet, for messages.
const char* dsliface_iph_text(const sk_buff* skb);
