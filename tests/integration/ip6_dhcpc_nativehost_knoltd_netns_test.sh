#!/bin/bash
# The DHCPv6 client's stateless exchange in IPv6 mode nativehost on an
# Ethernet WAN through knoltd, against dnsmasq (see
# ip6_dhcpc_eth_knoltd_netns_test.sh). Arguments: knoltd knoltctl.
IP6_DHCPC_ETH_NATIVEHOST=1 exec bash "$(dirname "$0")/ip6_dhcpc_eth_knoltd_netns_test.sh" "$@"
