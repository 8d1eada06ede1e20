// Stand-in of the PPPoE channel engine until the PPPoE discovery client is
// built (it replaces this part of the file): the table counts the users its
// init and exit see and records them; no channel connects, received frames
// are recorded and freed. The PPPoA and tty engines are real (ppp/pppoa,
// connection/ttychannel).
#include "datapipe/dpstandin_log.h"
#include "ppp/pppchannel.h"

namespace {

int count_init(channel_engine& e, const char* op, void* param) {
  dp_standin_log(op, nullptr, "%p", param);
  e.usecount++;
  return 0;
}
void count_exit(channel_engine& e, const char* op) {
  dp_standin_log(op, nullptr, "%s", "");
  if (e.usecount) e.usecount--;
}
int pppoe_init(void* param) { return count_init(pppoechannel_engine, "pppoechannel_init", param); }
void pppoe_exit() { count_exit(pppoechannel_engine, "pppoechannel_exit"); }

}  // namespace

channel_engine pppoechannel_engine = {.name = "pppoe", .init = pppoe_init, .exit = pppoe_exit};

void PPPoEReceive(void* ctx, sk_buff* skb) {
  dp_standin_log(__func__, nullptr, "%p %u", ctx, skb ? skb->len : 0);
  kfree_skb(skb);
}
