// Client hooks: the utility library's call of a hook's entry.
#include "skiff/host/utility.h"

extern "C" intptr_t CallHookPkt(struct Hook *hook, void *object, void *message) {
    if (hook == nullptr || hook->entry == nullptr) {
        return 0;
    }
    return hook->entry(hook, object, message);
}
