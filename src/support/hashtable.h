// Chained hash table over List buckets. The table does not know its items:
// the caller's static description says where the key lies inside an item and
// how keys are hashed and compared. Callers compute the bucket index once
// (HashTable_CalcIndex) and pass it to the lookup, add and delete calls.
// Items are never owned: destroying the table frees only its nodes.
// No locking here: the owner serialises every call on one table.
#pragma once

#include "platform/types.h"
#include "support/list.h"

struct HashTable_Description {
  u32 buckets;
  u32 keyoffset;
  // Nonzero when `key` equals the key stored in an item at `itemkey`.
  int (*equal)(const void* key, const void* itemkey);
  u32 (*hash)(const void* key);
};

struct HashTable {
  const HashTable_Description* description;
  u32 count;
  List* buckets;
};

// Null when memory is short (or the description has no buckets).
HashTable* HashTable_Create(const HashTable_Description* description);
void HashTable_Destroy(HashTable* table);
u32 HashTable_CalcIndex(const HashTable* table, const void* key);
// First item of the bucket, from its head, whose key equals `key`.
void* HashTable_Find(const HashTable* table, u32 index, const void* key);
// Adds at the head of the bucket: 1, or 0 when no node could be allocated.
int HashTable_Add(HashTable* table, u32 index, void* item);
void HashTable_Delete(HashTable* table, u32 index, const void* item);
// Iteration: bucket by bucket, each bucket newest first. An item may be
// deleted once the iterator has moved past it.
void* HashTable_First(const HashTable* table, u32* index, Listlink** node);
void* HashTable_Next(const HashTable* table, u32* index, Listlink** node);
