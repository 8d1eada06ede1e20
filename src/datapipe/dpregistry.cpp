// The registry of datapipe modules: the 68 descriptor words in the fixed
// registration order. Lookups by name find the first descriptor of a name.
#include "datapipe/datapipe.h"

// Each of these names a pointer to a descriptor, not the descriptor itself, and is defined outside
// this file. A definition must have external linkage and exactly this type: a const pointer
// defined without extern would be local to its own file, and the table's reference to it would
// fail to link. The declarations stand in the same order as the table entries, which makes the two
// lists easy to compare.
extern dp_module_struct* ipfraginput_module_desc;
extern dp_module_struct* ipfragoutput_module_desc;
extern dp_module_struct* ipfwlow_module_desc;
extern dp_module_struct* ipfwhighinput_module_desc;
extern dp_module_struct* ipfwhighoutput_module_desc;
extern dp_module_struct* ipfwhigh_module_desc;
extern dp_module_struct* ipmasq_module_desc;
extern dp_module_struct* ipcheckinput_module_desc;
extern dp_module_struct* ipcheckoutput_module_desc;
extern dp_module_struct* rp_filter_module_desc;
extern dp_module_struct* ipsecpremasq_module_desc;
extern dp_module_struct* ipxfrm_inner_module_desc;
extern dp_module_struct* ipxfrm_outer_module_desc;
extern dp_module_struct* ip6_xfrm_outer_module_desc;
extern dp_module_struct* wireguard_module_desc;
extern dp_module_struct* ip6_wireguard_module_desc;
extern dp_module_struct* connmod_module_desc;
extern dp_module_struct* dnsmasq_module_desc;
extern dp_module_struct* dnspreconn_module_desc;
extern dp_module_struct* nbtflt_module_desc;
extern dp_module_struct* twamp_module_desc;
extern dp_module_struct* pingresp_module_desc;
extern dp_module_struct* pinger_module_desc;
extern dp_module_struct* iproute_module_desc;
extern dp_module_struct* etherarp_module_desc;
extern dp_module_struct* dhcpd_module_desc;
extern dp_module_struct* dhcpc_module_desc;
extern dp_module_struct* dpstat_module_desc;
extern dp_module_struct* ipfw_user_module_desc;
extern dp_module_struct* ripv2_module_desc;
extern dp_module_struct* igmpflt_module_desc;
extern dp_module_struct* dphost_module_desc;
// Adding a declaration here registers nothing and gives no error if its table entry is forgotten.
// A new module needs three changes together: the declaration, the entry in dp_registry_table and a
// larger DP_REGISTRY_SIZE.
extern dp_module_struct* ip6_addrconf_module_desc;
extern dp_module_struct* ip6_ndisc_module_desc;
extern dp_module_struct* ip6_dhcpc_module_desc;
extern dp_module_struct* ip6_checkinput_module_desc;
extern dp_module_struct* ip6_checkoutput_module_desc;
extern dp_module_struct* ip6_fraginput_module_desc;
extern dp_module_struct* ip6_fragoutput_module_desc;
extern dp_module_struct* ip6_rp_filter_module_desc;
extern dp_module_struct* ip6_twamp_module_desc;
extern dp_module_struct* ip6_prefw_module_desc;
extern dp_module_struct* ip6_ct_module_desc;
extern dp_module_struct* ip6_connmod_module_desc;
extern dp_module_struct* ip6_6to4_module_desc;
extern dp_module_struct* ip_6to4_module_desc;
extern dp_module_struct* ip6_addrflt_module_desc;
extern dp_module_struct* ip6_pinger_module_desc;
extern dp_module_struct* ip6ctl_module_desc;
extern dp_module_struct* ip4to6_module_desc;
extern dp_module_struct* ip6_4to6_module_desc;
extern dp_module_struct* ip6_route_module_desc;
extern dp_module_struct* ip6_dnspreconn_module_desc;
extern dp_module_struct* ip6_fw_user_module_desc;
extern dp_module_struct* ip6_radvd_module_desc;
extern dp_module_struct* ip6_dhcpd_module_desc;
extern dp_module_struct* lispdiv4_module_desc;
extern dp_module_struct* lispdiv6_module_desc;
extern dp_module_struct* lisp4_module_desc;
extern dp_module_struct* lisp6_module_desc;
extern dp_module_struct* gre4_module_desc;
extern dp_module_struct* gre6_module_desc;
extern dp_module_struct* dpfilter4_module_desc;
extern dp_module_struct* dpfilter6_module_desc;
extern dp_module_struct* onlinecheck4_module_desc;
extern dp_module_struct* onlinecheck6_module_desc;
extern dp_module_struct* bfdecho4_module_desc;
// Last in both lists. A name that is declared but not defined goes unnoticed by the compiler and
// shows up only at link time, because the table takes its address.
extern dp_module_struct* bfdecho6_module_desc;

// Each entry is the address of a pointer variable, so reaching a descriptor takes two steps:
// *dp_registry_table[i] gives the descriptor, and (*dp_registry_table[i])->name its name. The
// addresses are constants, so the table is ready before any dynamic initialisation runs, and a
// descriptor pointer is read only when the entry is used. The position is the registration order,
// so moving an entry changes that order. One entry too many does not compile, but one too few
// leaves a null word at the end, which a loop over the table would dereference.
dp_module_struct* const* const dp_registry_table[DP_REGISTRY_SIZE] = {
    &ipfraginput_module_desc,
    &ipfragoutput_module_desc,
    &ipfwlow_module_desc,
    &ipfwhighinput_module_desc,
    &ipfwhighoutput_module_desc,
    &ipfwhigh_module_desc,
    &ipmasq_module_desc,
    &ipcheckinput_module_desc,
    &ipcheckoutput_module_desc,
    &rp_filter_module_desc,
    &ipsecpremasq_module_desc,
    &ipxfrm_inner_module_desc,
    &ipxfrm_outer_module_desc,
    &ip6_xfrm_outer_module_desc,
    &wireguard_module_desc,
    &ip6_wireguard_module_desc,
    &connmod_module_desc,
    &dnsmasq_module_desc,
    &dnspreconn_module_desc,
    &nbtflt_module_desc,
    &twamp_module_desc,
    &pingresp_module_desc,
    &pinger_module_desc,
    &iproute_module_desc,
    &etherarp_module_desc,
    &dhcpd_module_desc,
    &dhcpc_module_desc,
    &dpstat_module_desc,
    &ipfw_user_module_desc,
    &ripv2_module_desc,
    &igmpflt_module_desc,
    &dphost_module_desc,
    &ip6_addrconf_module_desc,
    &ip6_ndisc_module_desc,
    &ip6_dhcpc_module_desc,
    &ip6_checkinput_module_desc,
    &ip6_checkoutput_module_desc,
    &ip6_fraginput_module_desc,
    &ip6_fragoutput_module_desc,
    &ip6_rp_filter_module_desc,
    &ip6_twamp_module_desc,
    &ip6_prefw_module_desc,
    &ip6_ct_module_desc,
    &ip6_connmod_module_desc,
    &ip6_6to4_module_desc,
    &ip_6to4_module_desc,
    &ip6_addrflt_module_desc,
    &ip6_pinger_module_desc,
    &ip6ctl_module_desc,
    &ip4to6_module_desc,
    &ip6_4to6_module_desc,
    &ip6_route_module_desc,
    &ip6_dnspreconn_module_desc,
    &ip6_fw_user_module_desc,
    &ip6_radvd_module_desc,
    &ip6_dhcpd_module_desc,
    &lispdiv4_module_desc,
    &lispdiv6_module_desc,
    &lisp4_module_desc,
    &lisp6_module_desc,
    &gre4_module_desc,
    &gre6_module_desc,
    &dpfilter4_module_desc,
    &dpfilter6_module_desc,
    &onlinecheck4_module_desc,
    &onlinecheck6_module_desc,
    &bfdecho4_module_desc,
    &bfdecho6_module_desc,
};
