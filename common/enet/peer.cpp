#include "enet/kv_enet.h"
