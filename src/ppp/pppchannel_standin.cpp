// Stand-in of the PPPoE and PPPoA channel engines until the PPP stack's
// channel engines are built (the PPPoE client and PPPoA engines replace this
// file): each table counts the users its init and exit see and records
// them; no channel connects, received frames are recorded and freed. The
// tty engine hands its driver table to the serial channel.
#include "connection/ttychannel.h"
#include "datapipe/dpstandin_log.h"
#include "ppp/pppchannel.h"

namespace {

int pppoe_init(void* param) {
  dp_standin_log("pppoechannel_init", nullptr, "%p", param);
  pppoechannel_engine.usecount++;
  return 0;
}
void pppoe_exit() {
  dp_standin_log("pppoechannel_exit", nullptr, "%s", "");
  if (pppoechannel_engine.usecount) pppoechannel_engine.usecount--;
}
int pppoa_init(void* param) {
  dp_standin_log("pppoachannel_init", nullptr, "%p", param);
  pppoachannel_engine.usecount++;
  return 0;
}
void pppoa_exit() {
  dp_standin_log("pppoachannel_exit", nullptr, "%s", "");
  if (pppoachannel_engine.usecount) pppoachannel_engine.usecount--;
}
int tty_init(void* param) {
  if (int err = ttychannel_engine_init(static_cast<const pppttydriver*>(param))) return err;
  ttychannel_engine.usecount++;
  return 0;
}
void tty_exit() {
  if (ttychannel_engine.usecount && !--ttychannel_engine.usecount) ttychannel_engine_exit();
}

}  // namespace

channel_engine pppoechannel_engine = {.name = "pppoe", .init = pppoe_init, .exit = pppoe_exit};
channel_engine pppoachannel_engine = {.name = "pppoa", .init = pppoa_init, .exit = pppoa_exit};
channel_engine ttychannel_engine = {.name = "tty", .init = tty_init, .exit = tty_exit};

void PPPoEReceive(void* ctx, sk_buff* skb) {
  dp_standin_log(__func__, nullptr, "%p %u", ctx, skb ? skb->len : 0);
  kfree_skb(skb);
}

void pppoachannel_receive(void* ctx, sk_buff* skb) {
  dp_standin_log(__func__, nullptr, "%p %u", ctx, skb ? skb->len : 0);
  kfree_skb(skb);
}
