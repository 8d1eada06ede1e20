// The per-type copy operations of the handler table, one per scalar and
// address type: (row, user address of the member, native member) -> 0, or
// -1 on a fault. Numbers arrive big-endian and are stored in host order;
// addresses keep their byte order.
#pragma once

#include "config/config.h"

#define CNF_DECLARE_COPY(name) int name##copy_from_user(const cnf_type_ops*, uptr, void*);
CNF_DECLARE_COPY(int)
CNF_DECLARE_COPY(timeoffset)
CNF_DECLARE_COPY(bool)
CNF_DECLARE_COPY(char)
CNF_DECLARE_COPY(short)
CNF_DECLARE_COPY(long)
CNF_DECLARE_COPY(longlong)
CNF_DECLARE_COPY(byte)
CNF_DECLARE_COPY(ushort)
CNF_DECLARE_COPY(uint)
CNF_DECLARE_COPY(ulong)
CNF_DECLARE_COPY(ulonglong)
CNF_DECLARE_COPY(int8_t)
CNF_DECLARE_COPY(int16_t)
CNF_DECLARE_COPY(int32_t)
CNF_DECLARE_COPY(int64_t)
CNF_DECLARE_COPY(uint8_t)
CNF_DECLARE_COPY(uint16_t)
CNF_DECLARE_COPY(uint32_t)
CNF_DECLARE_COPY(uint64_t)
CNF_DECLARE_COPY(ipaddr)
CNF_DECLARE_COPY(macaddr)
CNF_DECLARE_COPY(ip6addr)
CNF_DECLARE_COPY(inaddr)
CNF_DECLARE_COPY(ip6prefix)
#undef CNF_DECLARE_COPY
