/*
 * Runs PPP channels over ATM transports from a fixed table of sixteen slots. Connecting claims a
 * slot and asks the owner for a PPP channel within the same call. Outgoing frames go to the driver
 * table handed over at init; incoming ones are matched to a slot by transport and injected into
 * its PPP channel. Closing tells the owner and releases the slot. Init has to come before sending,
 * since without a driver the frame is freed.
 */
#include "ppp/pppoa.h"

#include "ppp/pppdp.h"

pppoachannel pppoachannels[PPPOA_NCHANNELS];

namespace {

const atmdsl_driver* pppoa_driver;

int pppoa_init(void* param) {
  for (pppoachannel& c : pppoachannels) c = pppoachannel{nullptr, -1, nullptr, 0, nullptr, nullptr, nullptr, 0};
  pppoa_driver = static_cast<const atmdsl_driver*>(param);
  return 0;
}

void pppoa_exit() {
  for (pppoachannel& c : pppoachannels) c = pppoachannel{nullptr, -1, nullptr, 0, nullptr, nullptr, nullptr, 0};
  pppoa_driver = nullptr;
}

void pppoa_poll() {}
u32 pppoa_prio(void*, int) { return 0; }
u32 pppoa_mtu(void*, int) { return 1514; }
u32 pppoa_speed(void*, int, const pppcfg_target*) { return 64000; }

int pppoa_send(void* low, int channel, sk_buff* skb) {
  (void)channel;
  auto* c = static_cast<pppoachannel*>(low);
  if (!pppoa_driver || !pppoa_driver->send_frame) {
    kfree_skb(skb);
    return -1;
  }
  return pppoa_driver->send_frame(c->transport, skb);
}

void pppoa_close(void* low, int channel) {
  (void)channel;
  auto* c = static_cast<pppoachannel*>(low);
  // The owner is told only if it gave a PPP channel, and before the number is cleared, because
  // closed receives it. The -1 set afterwards keeps a second close silent.
  if (c->channel >= 0 && c->closed) c->closed(c, c->channel);
  c->channel = -1;
  c->inuse = 0;
}

void* pppoa_connect(const char* number, const char* param, uintptr_t paramnum, void* owner, channel_connected_fn connected,
                    channel_failed_fn failed, channel_closed_fn closed) {
  (void)number;
  (void)param;
  PPPDP_guard g;
  for (pppoachannel& c : pppoachannels) {
    if (c.inuse) continue;
    c = pppoachannel{&pppoachannel_engine, -1, owner, paramnum, connected, failed, closed, 1};
    // The VCC is the link: it is up as soon as it is asked for.
    if (connected) {
      // A negative answer is stored as -1: the slot stays claimed until it is closed, but
      // pppoachannel_receive passes over it.
      const int ch = connected(&c, owner);
      c.channel = s8(ch < 0 ? -1 : ch);
    }
    return &c;
  }
  return nullptr;
}

void pppoa_show(void* low, channel_print_fn print, void* ctx) {
  (void)low;
  for (ssize_t i = 0; i < PPPOA_NCHANNELS; ++i) {
    const pppoachannel& c = pppoachannels[i];
    if (c.inuse) print(ctx, "%zd: Cid %u %s\n", i, unsigned(int(c.channel)), c.connected ? "outgoing" : "");
  }
}

}  // namespace

const channel_engine pppoachannel_engine = {
    "pppoa",     pppoa_init, pppoa_exit,    pppoa_poll, pppoa_prio, pppoa_mtu, pppoa_speed, pppoa_send, pppoa_close,
    pppoa_close, pppoa_connect, 0,          0,          1,          0,         0,           {0, 0, 0, 0},
    nullptr,     nullptr,    nullptr,       nullptr,    pppoa_show, 0,
};

int pppoachannel_receive(uintptr_t transport, sk_buff* skb) {
  {
    PPPDP_guard g;
    for (pppoachannel& c : pppoachannels) {
      if (c.inuse && c.transport == transport && c.channel >= 0) {
        PPPLIB_channel_inject(c.channel, skb);
        return 0;
      }
    }
  }
  kfree_skb(skb);
  return -1;
}
