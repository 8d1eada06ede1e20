/* The PCP generic netlink family spoken with libnl's message functions
 * (Debian's libnl-genl-3): every command is built with genlmsg_put and the
 * nla_put family, the bytes go over knoltd's netlink socket (no netlink
 * socket of libnl is used), and every answer is parsed with genlmsg_parse
 * against a policy of the family's attributes.
 *
 *   pcp_libnl_peer RUNDIR
 *
 * Prints "listening" once it has joined "pcpannounce", then waits for one
 * IPv4 and one IPv6 ANNOUNCE event; prints "ok" at the end. A mismatch ends
 * it with a line saying what differed and exit status 1. */
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* The values count up from 0 and are the numbers on the wire, so the order of the names must not
   change: A_RESULT is 3, A_DESCRIPTION 17 and A_MAX 24. The texts given to expect_order use these
   numbers. */
enum {
  A_UNSPEC, A_LIFETIME, A_CLIENT, A_RESULT, A_EPOCH, A_NONCE, A_PROTOCOL, A_IPORT, A_EPORT, A_EADDR,
  A_RPORT, A_RADDR, A_IFNR, A_ROUTER, A_PREFER_FAILURE, A_THIRD_PARTY, A_FILTERS, A_DESCRIPTION,
  A_ITEM_TYPE, A_PORTSET, A_PREFIXLEN, A_UNIQID, A_ONLY_LOCAL, A_IGNORE_PROXY_ERRORS,
  A_PROXY_ERROR_IGNORED, A_MAX = A_PROXY_ERROR_IGNORED
};
#define ADD_MEMBERSHIP 14 /* knoltd's stand-in for the membership socket option */

static struct nla_policy policy[A_MAX + 1];
/* Indexed by the attribute numbers inside a port set: 1 the count, 2 the first port, 3 the parity
   flag. */
static struct nla_policy portset_policy[4];
static struct nla_policy ctrl_policy[CTRL_ATTR_MAX + 1];

/* Must run before the first receive, since an entry left at zero puts no demand on an attribute's
   length. */
static void init_policies(void) {
  int u32s[] = {A_LIFETIME, A_EPOCH, A_UNIQID};
  int u16s[] = {A_IPORT, A_EPORT, A_RPORT, A_IFNR};
  int u8s[] = {A_RESULT, A_PROTOCOL, A_ITEM_TYPE, A_PREFIXLEN};
  int flags[] = {A_ROUTER, A_PREFER_FAILURE, A_ONLY_LOCAL, A_IGNORE_PROXY_ERRORS, A_PROXY_ERROR_IGNORED};
  int addrs[] = {A_CLIENT, A_EADDR, A_RADDR, A_THIRD_PARTY};
  for (unsigned i = 0; i < sizeof u32s / sizeof *u32s; i++) policy[u32s[i]].type = NLA_U32;
  for (unsigned i = 0; i < sizeof u16s / sizeof *u16s; i++) policy[u16s[i]].type = NLA_U16;
  for (unsigned i = 0; i < sizeof u8s / sizeof *u8s; i++) policy[u8s[i]].type = NLA_U8;
  for (unsigned i = 0; i < sizeof flags / sizeof *flags; i++) policy[flags[i]].type = NLA_FLAG;
  /* Addresses have no type of their own in libnl, so only the length is demanded: 16 bytes, IPv4
     in its mapped form. */
  for (unsigned i = 0; i < sizeof addrs / sizeof *addrs; i++) policy[addrs[i]].minlen = 16;
  policy[A_NONCE].minlen = 12;
  policy[A_FILTERS].type = NLA_NESTED;
  policy[A_PORTSET].type = NLA_NESTED;
  policy[A_DESCRIPTION].maxlen = 1016;
  portset_policy[1].type = NLA_U16;
  portset_policy[2].type = NLA_U16;
  portset_policy[3].type = NLA_FLAG;
  ctrl_policy[CTRL_ATTR_FAMILY_ID].type = NLA_U16;
  ctrl_policy[CTRL_ATTR_VERSION].type = NLA_U32;
  ctrl_policy[CTRL_ATTR_MCAST_GROUPS].type = NLA_NESTED;
}

static int sock_fd;
static unsigned seq = 1;

static void fail(const char* what) {
  printf("FAIL: %s\n", what);
  exit(1);
}

/* Sends the message as one packet and frees it, so the caller must not touch it afterwards. */
static void send_msg(struct nl_msg* msg) {
  struct nlmsghdr* h = nlmsg_hdr(msg);
  if (send(sock_fd, h, h->nlmsg_len, 0) != (ssize_t)h->nlmsg_len) fail("send");
  nlmsg_free(msg);
}

/* The header length of 0 means that attributes follow the generic header directly; the parsing
   calls below pass the same 0. The sequence number is raised first, so the first request carries
   2. */
static struct nl_msg* new_msg(int family, int cmd) {
  struct nl_msg* msg = nlmsg_alloc();
  if (!msg || !genlmsg_put(msg, 0, ++seq, family, 0, NLM_F_REQUEST, (uint8_t)cmd, 1)) fail("genlmsg_put");
  return msg;
}

/* Holds one answer at a time. The pointers in tb and the header given out by receive point into
   it, so they are good only until the next receive. */
static unsigned char buf[65536];

/* The next message; its attributes parsed into tb. The error number for an
 * error message, else 0. */
static int receive(struct nlattr** tb, const struct nla_policy* pol, int maxattr, struct nlmsghdr** out) {
  /* The socket keeps packet borders, so one recv takes one whole datagram; only the message at its
     start is looked at. */
  ssize_t n = recv(sock_fd, buf, sizeof buf, 0);
  if (n < (ssize_t)sizeof(struct nlmsghdr)) fail("recv");
  struct nlmsghdr* h = (struct nlmsghdr*)buf;
  *out = h;
  /* An acknowledgement is an error message with number 0, so a return of 0 can also mean that tb
     was not filled. Refusals come as negative errno values. */
  if (h->nlmsg_type == NLMSG_ERROR) return ((struct nlmsgerr*)nlmsg_data(h))->error;
  if (genlmsg_parse(h, 0, tb, maxattr, (struct nla_policy*)pol) < 0) fail("genlmsg_parse");
  return 0;
}

/* The attribute types of a message in order, as a text "3 4 1 2". */
static const char* order(struct nlmsghdr* h) {
  /* Static, so the text is overwritten by the next call. */
  static char text[256];
  struct nlattr* a;
  int rem;
  text[0] = 0;
  /* nla_type masks off the flag bits, so a nested attribute shows its plain number. */
  nla_for_each_attr(a, genlmsg_attrdata(nlmsg_data(h), 0), genlmsg_attrlen(nlmsg_data(h), 0), rem) {
    snprintf(text + strlen(text), sizeof text - strlen(text), "%s%d", text[0] ? " " : "", nla_type(a));
  }
  return text;
}

/* Checks presence as well as order, so the attributes named in `want` can be read from tb
   afterwards without a test for null. */
static void expect_order(const char* what, struct nlmsghdr* h, const char* want) {
  if (strcmp(order(h), want)) {
    printf("FAIL: %s: attributes %s, want %s\n", what, order(h), want);
    exit(1);
  }
}

static void expect_num(const char* what, unsigned long got, unsigned long want) {
  if (got != want) {
    printf("FAIL: %s: %lu, want %lu\n", what, got, want);
    exit(1);
  }
}

static const unsigned char client[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 178, 20};
static const unsigned char any4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
static const unsigned char peer[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 7};
static const unsigned char nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

/* The part that map and peer requests share; what is special to a command is added after it. Ports
   go in host byte order, as nla_put_u16 writes them. */
static void put_mapping(struct nl_msg* m, uint8_t proto, uint16_t iport, uint16_t eport) {
  nla_put_u32(m, A_LIFETIME, 3600);
  nla_put(m, A_CLIENT, 16, client);
  nla_put(m, A_NONCE, 12, nonce);
  nla_put_u8(m, A_PROTOCOL, proto);
  nla_put_u16(m, A_IPORT, iport);
  nla_put_u16(m, A_EPORT, eport);
  nla_put(m, A_EADDR, 16, any4);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pcp_libnl_peer RUNDIR\n");
    return 2;
  }
  init_policies();
  struct sockaddr_un sa = {.sun_family = AF_UNIX};
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s/netlink", argv[1]);
  /* A packet socket keeps each message whole, which a stream would not. */
  sock_fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (sock_fd < 0 || connect(sock_fd, (struct sockaddr*)&sa, sizeof sa)) fail("connect");
  struct nlattr* tb[A_MAX + 1];
  struct nlattr* ctb[CTRL_ATTR_MAX + 1];
  struct nlmsghdr* h;

  /* The family's number is not fixed, so the controller is asked for it by name before any other
     request can be built. */
  struct nl_msg* m = new_msg(GENL_ID_CTRL, CTRL_CMD_GETFAMILY);
  nla_put_string(m, CTRL_ATTR_FAMILY_NAME, "pcp");
  send_msg(m);
  if (receive(ctb, ctrl_policy, CTRL_ATTR_MAX, &h)) fail("family pcp");
  const int family = nla_get_u16(ctb[CTRL_ATTR_FAMILY_ID]);
  expect_num("version", nla_get_u32(ctb[CTRL_ATTR_VERSION]), 1);
  /* 0 serves as "not found" after the loop. */
  uint32_t group = 0;
  struct nlattr* g;
  int rem;
  /* Each entry of the list is a nest of its own, holding the name and the number of one group. */
  nla_for_each_nested(g, ctb[CTRL_ATTR_MCAST_GROUPS], rem) {
    struct nlattr* gtb[CTRL_ATTR_MCAST_GRP_MAX + 1];
    nla_parse_nested(gtb, CTRL_ATTR_MCAST_GRP_MAX, g, NULL);
    if (gtb[CTRL_ATTR_MCAST_GRP_NAME] && !strcmp(nla_get_string(gtb[CTRL_ATTR_MCAST_GRP_NAME]), "pcpannounce"))
      group = nla_get_u32(gtb[CTRL_ATTR_MCAST_GRP_ID]);
  }
  if (!group) fail("no group pcpannounce");

  send_msg(new_msg(family, 0));
  if (receive(tb, policy, A_MAX, &h)) fail("noop");
  expect_num("noop command", ((struct genlmsghdr*)nlmsg_data(h))->cmd, 0);
  expect_order("noop", h, "");

  m = new_msg(family, 1);
  nla_put_u32(m, A_LIFETIME, 0);
  nla_put(m, A_CLIENT, 16, client);
  send_msg(m);
  if (receive(tb, policy, A_MAX, &h)) fail("announce");
  /* Result and epoch come first, before the two attributes that the request itself carried. */
  expect_order("announce", h, "3 4 1 2");
  expect_num("announce result", nla_get_u8(tb[A_RESULT]), 0);
  if (memcmp(nla_data(tb[A_CLIENT]), client, 16)) fail("announce client");

  /* A map request with most of the optional attributes, to see which come back and in what order. */
  m = new_msg(family, 2);
  put_mapping(m, 6, 8080, 18080);
  nla_put_u16(m, A_IFNR, 0);
  nla_put_flag(m, A_PREFER_FAILURE);
  nla_put(m, A_THIRD_PARTY, 16, peer);
  /* Put as 6 bytes without a closing zero, so the answer's length must be 6 too. */
  nla_put(m, A_DESCRIPTION, 6, "camera");
  /* A list of filters, each a nest numbered from 1, with the prefix length, the port and the
     address inside. The inner nest has to be closed before the outer one, as closing sets the
     length. */
  struct nlattr* filters = nla_nest_start(m, A_FILTERS);
  struct nlattr* f = nla_nest_start(m, 1);
  nla_put_u8(m, 1, 24);
  nla_put_u16(m, 2, 443);
  nla_put(m, 3, 16, peer);
  nla_nest_end(m, f);
  nla_nest_end(m, filters);
  struct nlattr* ps = nla_nest_start(m, A_PORTSET);
  nla_put_u16(m, 1, 4);
  nla_put_u16(m, 2, 7000);
  nla_put_flag(m, 3);
  nla_nest_end(m, ps);
  nla_put_u8(m, A_PREFIXLEN, 128);
  send_msg(m);
  if (receive(tb, policy, A_MAX, &h)) fail("map");
  expect_num("map command", ((struct genlmsghdr*)nlmsg_data(h))->cmd, 2);
  /* Description, interface number, third party, prefer-failure, port set and prefix length follow
     the mapping. The filters, 16, are not in the answer. */
  expect_order("map", h, "3 4 1 2 5 6 7 8 9 17 12 15 14 19 20");
  /* No connection 0 in this module: network failure. */
  expect_num("map result", nla_get_u8(tb[A_RESULT]), 7);
  expect_num("map lifetime", nla_get_u32(tb[A_LIFETIME]), 3600);
  expect_num("map internal port", nla_get_u16(tb[A_IPORT]), 8080);
  expect_num("map external port", nla_get_u16(tb[A_EPORT]), 18080);
  expect_num("map prefix length", nla_get_u8(tb[A_PREFIXLEN]), 128);
  if (memcmp(nla_data(tb[A_NONCE]), nonce, 12) || memcmp(nla_data(tb[A_THIRD_PARTY]), peer, 16)) fail("map data");
  if (nla_len(tb[A_DESCRIPTION]) != 6 || memcmp(nla_data(tb[A_DESCRIPTION]), "camera", 6)) fail("map description");
  struct nlattr* ptb[4];
  if (nla_parse_nested(ptb, 3, tb[A_PORTSET], portset_policy) < 0) fail("port set");
  expect_num("port set count", nla_get_u16(ptb[1]), 4);
  expect_num("port set first", nla_get_u16(ptb[2]), 7000);
  if (!ptb[3]) fail("port set parity");

  /* The remote port and address are what a peer request adds to the mapping. */
  m = new_msg(family, 3);
  put_mapping(m, 17, 5060, 0);
  nla_put_u16(m, A_RPORT, 5061);
  nla_put(m, A_RADDR, 16, peer);
  send_msg(m);
  if (receive(tb, policy, A_MAX, &h)) fail("peer");
  /* Ends with 12, the interface number, although the request did not carry one. */
  expect_order("peer", h, "3 4 1 2 5 6 7 8 9 10 11 12");
  expect_num("peer remote port", nla_get_u16(tb[A_RPORT]), 5061);

  /* A mapping with four filters is to be refused as a whole, with an error message in place of an
     answer. */
  m = new_msg(family, 2);
  put_mapping(m, 6, 1, 1);
  filters = nla_nest_start(m, A_FILTERS);
  for (int i = 1; i <= 4; i++) {
    f = nla_nest_start(m, i);
    nla_put_u8(m, 1, 0);
    nla_nest_end(m, f);
  }
  nla_nest_end(m, filters);
  send_msg(m);
  /* The error arrives as -22, EINVAL, and is negated for the comparison. */
  expect_num("four filters", (unsigned long)-receive(tb, policy, A_MAX, &h), 22);

  unsigned char join[20];
  /* Built by hand: 16 bytes of header and 4 of group number make the length of 20. NLM_F_ACK asks
     for an answer on success too, so that the receive below does not wait in vain. */
  struct nlmsghdr jh = {20, ADD_MEMBERSHIP, NLM_F_REQUEST | NLM_F_ACK, ++seq, 0};
  memcpy(join, &jh, sizeof jh);
  memcpy(join + 16, &group, 4);
  if (send(sock_fd, join, sizeof join, 0) != (ssize_t)sizeof join) fail("join");
  if (receive(tb, policy, A_MAX, &h)) fail("join");
  printf("listening\n");
  /* Output to a pipe is buffered, and whoever waits for this line before causing the events would
     not see it without the flush. */
  fflush(stdout);
  for (int i = 0; i < 2; i++) {
    if (receive(tb, policy, A_MAX, &h)) fail("event");
    expect_order("event", h, "3 4 1 2");
    /* Port id 0 marks the kernel as the sender. */
    expect_num("event port id", h->nlmsg_pid, 0);
    expect_num("event lifetime", nla_get_u32(tb[A_LIFETIME]), 0);
    static const unsigned char any6[16];
    if (memcmp(nla_data(tb[A_CLIENT]), i == 0 ? any4 : any6, 16)) fail("event client");
  }
  printf("ok\n");
  return 0;
}
