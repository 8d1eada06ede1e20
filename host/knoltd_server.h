// knoltd's servers: the module's character devices and its /proc tree,
// reached by other processes through sockets in a run directory
// (messages: host/knoltd_proto.h). Tests run the same server in-process
// and talk to it through the client library.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/knoltd_proto.h"

namespace knoltd {

struct Server;
struct RunDir;

// Makes the run directory and takes it for this process: one server per
// directory, held by a lock on <rundir>/lock that goes with the process,
// so a server that died leaves nothing in the way. Sockets a dead server
// left behind are removed. Null with *err set when another server holds
// the directory or it cannot be made.
RunDir* rundir_claim(const std::string& rundir, std::string* err);
// Gives up a claim that was not handed to a server.
void rundir_release(RunDir* dir);

// Creates <rundir>/control and <rundir>/dev/<name> for every registered
// device and starts serving. The server owns the claim from now on (also
// on failure). Null with *err set on failure.
Server* server_start(RunDir* dir, std::string* err);
// Claims the directory and starts serving in it.
Server* server_start(const std::string& rundir, std::string* err);
// Serves devices registered (or unregistered) since the last look now,
// rather than at the next periodic look.
void server_rescan(Server* s);
// Ends every connection (releasing what it held, interrupting calls that
// wait), removes the sockets and the lock, and frees the server.
void server_stop(Server* s);

// Connections currently served (for tests).
int server_connections(Server* s);
// Module calls of clients in progress (for tests).
int server_calls_in_progress(Server* s);

// Serves the rest of an ioctl request ({cmd, arg, nseg, segments, bytes},
// knoltd_proto.h): `call` runs with the caller's arena as its user memory;
// the reply carries the result and the writable segments as it left them.
knoltproto::Msg serve_ioctl(knoltproto::Reader& r,
                            const std::function<long(uint32_t cmd, uint32_t arg)>& call);
// {op, result}.
knoltproto::Msg answer_of(uint32_t op, long result);

}  // namespace knoltd
