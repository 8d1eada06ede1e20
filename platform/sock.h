// Sockets as far as the hosted kernel's socket-based drivers need them: the
// memory accounting of a sock and the socket that carries it into an ioctl.
#pragma once

#include "platform/spinlock.h"
#include "platform/types.h"

struct sock {
  u16 sk_family;
  atomic_t sk_wmem_alloc;  // bytes (or units) charged for sending
  atomic_t sk_rmem_alloc;  // bytes charged for received buffers
  int sk_sndbuf;
  int sk_rcvbuf;
};

struct socket {
  short type;
  sock* sk;
};
