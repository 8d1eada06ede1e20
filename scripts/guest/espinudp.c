/* Holds UDP port 4500 for IPv4 and IPv6 with ESP-in-UDP decapsulation
 * turned on (UDP_ENCAP_ESPINUDP), as an IKE daemon does: without such a
 * socket the kernel takes no ESP-in-UDP. Runs until killed. */
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef UDP_ENCAP
#define UDP_ENCAP 100
#endif
#ifndef UDP_ENCAP_ESPINUDP
#define UDP_ENCAP_ESPINUDP 2
#endif

static int hold(int family) {
  int s = socket(family, SOCK_DGRAM, 0);
  if (s < 0) return -1;
  int one = 1, type = UDP_ENCAP_ESPINUDP;
  if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len;
  if (family == AF_INET) {
    struct sockaddr_in* a = (struct sockaddr_in*)&ss;
    a->sin_family = AF_INET;
    a->sin_port = htons(4500);
    len = sizeof *a;
  } else {
    struct sockaddr_in6* a = (struct sockaddr_in6*)&ss;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(4500);
    len = sizeof *a;
  }
  if (bind(s, (struct sockaddr*)&ss, len) < 0 || setsockopt(s, IPPROTO_UDP, UDP_ENCAP, &type, sizeof type) < 0) {
    perror("espinudp");
    return -1;
  }
  return s;
}

int main(void) {
  if (hold(AF_INET) < 0 || hold(AF_INET6) < 0) return 1;
  printf("knolt-guest: espinudp holds 4500\n");
  fflush(stdout);
  for (;;) pause();
}
