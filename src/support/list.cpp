/*
 * Keeps head and tail correct through each insert and removal, so either end is reachable without
 * a walk. Emptying and searching both go through ListRemove, the one place that unlinks and frees.
 */
#include "support/list.h"

#include "platform/printk.h"
#include "platform/slab.h"

void ListInit(List* list) {
  list->head = nullptr;
  list->tail = nullptr;
}

int ListInsert(List* list, Listlink* after, void* item) {
  // Lists are filled from softirq context too: never sleep here.
  auto* node = static_cast<Listlink*>(kmalloc(sizeof(Listlink), GFP_ATOMIC));
  if (!node) {
    printk(KERN_ERR "malloc(%zu) failed\n", sizeof(Listlink));
    return 0;
  }
  node->item = item;
  if (!after) {
    node->prev = nullptr;
    node->next = list->head;
    // With no old head to point back, the new node is also the tail.
    if (list->head)
      list->head->prev = node;
    else
      list->tail = node;
    list->head = node;
  } else {
    node->prev = after;
    node->next = after->next;
    if (after->next)
      after->next->prev = node;
    else
      list->tail = node;
    after->next = node;
  }
  return 1;
}

void ListRemove(List* list, Listlink* node) {
  if (node->prev)
    node->prev->next = node->next;
  else
    list->head = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    list->tail = node->prev;
  kfree(node);
}

void ListFinit(List* list) {
  while (list->head) ListRemove(list, list->head);
}

int ListSearchAndRemove(List* list, const void* item) {
  for (Listlink* node = list->head; node; node = node->next) {
    if (node->item == item) {
      // The return must follow at once: node is freed here, so the loop's step to node->next would
      // read freed memory.
      ListRemove(list, node);
      return 1;
    }
  }
  return 0;
}
