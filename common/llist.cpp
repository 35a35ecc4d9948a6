/*
 * Keeps a singly linked list of malloc'd nodes. Every operation walks from the head, so appends,
 * searches and deletes take time linear in the list's length. llist_add_ordered keeps ids
 * ascending for the priority queue.
 */
#include "llist.h"

#include <cstdlib>

namespace {

// Nodes come from malloc: queue users free dequeued nodes with free().
LList_t *internal_new_node(int id, void *data) {
    auto *node = static_cast<LList_t *>(std::malloc(sizeof(LList_t)));
    if (node == nullptr) return nullptr;
    node->id = id;
    node->data = data;
    node->next = nullptr;
    return node;
}

}  // namespace

extern "C" {

LList_t *llist_insert_node(LList_t **head, LList_t *node) {
    if (head == nullptr || node == nullptr) return nullptr;
    if (*head == nullptr) {
        *head = node;
        return node;
    }
    LList_t *last = *head;
    while (last->next != nullptr)
        last = last->next;
    // The node is linked as is, with its next untouched, which is why it must arrive with next
    // null; otherwise its old successors would join the list.
    last->next = node;
    return node;
}

LList_t *llist_add_node(LList_t **head, int id, void *data) {
    if (head == nullptr) return nullptr;
    // A failed allocation passes null to llist_insert_node, which then returns null.
    return llist_insert_node(head, internal_new_node(id, data));
}

LList_t *llist_add_ordered(LList_t **head, int id, void *data) {
    if (head == nullptr) return nullptr;
    LList_t *node = internal_new_node(id, data);
    if (node == nullptr) return nullptr;
    if (*head == nullptr) {
        *head = node;
        return node;
    }
    LList_t *p = *head;
    for (; p->next != nullptr; p = p->next) {
        // Example: with ids 1,3,3 and id 3, no gap fits, so the node goes after the last 3; with
        // id 2, it goes between 1 and the first 3.
        if (p->id <= id && id < p->next->id) {
            node->next = p->next;
            p->next = node;
            return node;
        }
    }
    // p is the last node.
    if (id < p->id) {
        node->next = *head;
        *head = node;
    } else {
        p->next = node;
    }
    return node;
}

int llist_del_node(LList_t **head, int id, llist_release_f release) {
    if (head == nullptr) return 0;
    // Walking the link pointer rather than the node lets the head be unlinked without a special
    // case.
    for (LList_t **link = head; *link != nullptr; link = &(*link)->next) {
        LList_t *node = *link;
        if (node->id != id) continue;
        *link = node->next;
        if (release != nullptr) release(node->data);
        std::free(node);
        return 1;
    }
    return 0;
}

LList_t *llist_find_node(LList_t *head, int id) {
    for (LList_t *n = head; n != nullptr; n = n->next) {
        if (n->id == id) return n;
    }
    return nullptr;
}

void llist_cleanup(LList_t **head, llist_release_f release) {
    if (head == nullptr) return;
    LList_t *n = *head;
    while (n != nullptr) {
        LList_t *next = n->next;
        if (release != nullptr) release(n->data);
        std::free(n);
        n = next;
    }
}

void llist_set_data(LList_t *node, void *data) {
    if (node != nullptr) node->data = data;
}

void *llist_get_data(LList_t *node) {
    return node != nullptr ? node->data : nullptr;
}

}  // extern "C"
