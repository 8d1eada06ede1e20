// Stand-in of the PPPoE channel engine until the PPPoE discovery client is
// built (it replaces this part of the file): init and exit are recorded (the
// engine's use count is the caller's, who inits on the first user and exits
// after the last); no channel connects, received frames are recorded and
// freed. The tty engine hands its driver table to the
// serial channel. The PPPoA engine is real (ppp/pppoa).
#include "connection/ttychannel.h"
#include "datapipe/dpstandin_log.h"
#include "ppp/pppchannel.h"

namespace {

int pppoe_init(void* param) {
  dp_standin_log("pppoechannel_init", nullptr, "%p", param);
  return 0;
}
void pppoe_exit() { dp_standin_log("pppoechannel_exit", nullptr, "%s", ""); }
int tty_init(void* param) { return ttychannel_engine_init(static_cast<const pppttydriver*>(param)); }
void tty_exit() { ttychannel_engine_exit(); }

}  // namespace

channel_engine pppoechannel_engine = {.name = "pppoe", .init = pppoe_init, .exit = pppoe_exit};
channel_engine ttychannel_engine = {.name = "tty", .init = tty_init, .exit = tty_exit};

void PPPoEReceive(void* ctx, sk_buff* skb) {
  dp_standin_log(__func__, nullptr, "%p %u", ctx, skb ? skb->len : 0);
  kfree_skb(skb);
}
