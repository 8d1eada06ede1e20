// The TFTP gateway ("tftp", UDP 69): a server answers a LAN client's
// request from a transfer port of its own.
#pragma once

struct ipmasqentry;
struct masqapp;

int masqapp_tftp_bind(masqapp* app, ipmasqentry* e);

extern masqapp masqapp_tftp_struct;
