/*
 * Chains item pointers in buckets chosen by hash modulo the bucket count. Each operation reads the
 * layout and callbacks through the description pointer saved at creation, so the description must
 * outlive the table. Find, add and delete trust the caller's index beyond a range check: an index
 * computed from another key searches or fills the wrong chain. The stored count follows successful
 * inserts and removals, and First and Next keep their position in the caller's variables.
 */
#include "support/hashtable.h"

#include "platform/printk.h"
#include "platform/slab.h"

HashTable* HashTable_Create(const HashTable_Description* description) {
  // A table without buckets could never index one (and would divide by zero).
  if (!description || description->buckets == 0) return nullptr;
  // GFP_ATOMIC keeps both allocations from sleeping, so a table can be made in atomic context.
  auto* table = static_cast<HashTable*>(kmalloc(sizeof(HashTable), GFP_ATOMIC));
  if (!table) {
    printk(KERN_ERR "malloc(%zu) failed\n", sizeof(HashTable));
    return nullptr;
  }
  size_t bytes = size_t(description->buckets) * sizeof(List);
  table->buckets = static_cast<List*>(kmalloc_array(description->buckets, sizeof(List), GFP_ATOMIC));
  if (!table->buckets) {
    printk(KERN_ERR "malloc(%zu) failed\n", bytes);
    kfree(table);
    return nullptr;
  }
  table->description = description;
  table->count = 0;
  // kmalloc_array does not clear memory, so every head needs setting up before the first lookup.
  for (u32 i = 0; i < description->buckets; i++) ListInit(&table->buckets[i]);
  return table;
}

void HashTable_Destroy(HashTable* table) {
  if (!table) return;
  // The lists give up their nodes first, while the array holding their heads still exists.
  for (u32 i = 0; i < table->description->buckets; i++) ListFinit(&table->buckets[i]);
  kfree(table->buckets);
  kfree(table);
}

u32 HashTable_CalcIndex(const HashTable* table, const void* key) {
  // With 5 buckets, hashes 1, 6 and 11 all land in bucket 1.
  return table->description->hash(key) % table->description->buckets;
}

void* HashTable_Find(const HashTable* table, u32 index, const void* key) {
  const HashTable_Description* d = table->description;
  if (index >= d->buckets) return nullptr;
  for (Listlink* node = table->buckets[index].head; node; node = node->next) {
    const void* itemkey = static_cast<const u8*>(node->item) + d->keyoffset;
    if (d->equal(key, itemkey)) return node->item;
  }
  return nullptr;
}

int HashTable_Add(HashTable* table, u32 index, void* item) {
  if (index >= table->description->buckets) return 0;
  int ok = ListInsert(&table->buckets[index], nullptr, item);
  if (ok) table->count++;
  return ok;
}

void HashTable_Delete(HashTable* table, u32 index, const void* item) {
  if (index >= table->description->buckets) return;
  // An item missing from this bucket leaves the count alone.
  if (ListSearchAndRemove(&table->buckets[index], item)) table->count--;
}

void* HashTable_First(const HashTable* table, u32* index, Listlink** node) {
  *index = 0;
  *node = nullptr;
  return HashTable_Next(table, index, node);
}

void* HashTable_Next(const HashTable* table, u32* index, Listlink** node) {
  u32 nb = table->description->buckets;
  u32 next;
  // A null node means the walk has not started, which is how First enters here.
  if (!*node) {
    if (table->buckets[0].head) {
      *index = 0;
      *node = table->buckets[0].head;
      return (*node)->item;
    }
    next = 1;
  } else {
    // The current node is read here, so it must still be linked and allocated; delete its item
    // only after this step.
    if ((*node)->next) {
      *node = (*node)->next;
      return (*node)->item;
    }
    if (*index >= nb) return nullptr;
    next = *index + 1;
  }
  // Empty buckets are skipped; when none is left, index and node keep their last values.
  for (u32 i = next; i < nb; i++) {
    if (table->buckets[i].head) {
      *index = i;
      *node = table->buckets[i].head;
      return (*node)->item;
    }
  }
  return nullptr;
}
