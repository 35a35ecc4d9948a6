// Singly linked list of (id, data) nodes. A list is a pointer to its first node; null is empty.
#ifndef KELVANE_LLIST_H
#define KELVANE_LLIST_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LList_t {
    int id;
    void *data;
    struct LList_t *next;
} LList_t;

// Frees a node's data; used by the delete and cleanup operations.
typedef void (*llist_release_f)(void *data);

// Appends a new node at the end. Null when the node cannot be allocated.
LList_t *llist_add_node(LList_t **head, int id, void *data);
// Inserts a new node before the first node with a larger id (after all equal ids).
LList_t *llist_add_ordered(LList_t **head, int id, void *data);
// Appends an existing node (its next must be null).
LList_t *llist_insert_node(LList_t **head, LList_t *node);
// Removes the first node with that id. 1 removed, 0 no such node.
int llist_del_node(LList_t **head, int id, llist_release_f release);
// The first node with that id, or null.
LList_t *llist_find_node(LList_t *head, int id);
// Frees every node (and its data through release when given). *head is left as it was: the
// caller sets it to null before using the list again.
void llist_cleanup(LList_t **head, llist_release_f release);
void llist_set_data(LList_t *node, void *data);
void *llist_get_data(LList_t *node);

#ifdef __cplusplus
}
#endif

#endif  // KELVANE_LLIST_H
