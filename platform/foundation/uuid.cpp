/*
 * Formats random bytes from libuuid as upper-case UUID text.
 */
#include "platform/foundation/uuid.h"

#include <uuid/uuid.h>

namespace platform {

std::string newUUIDString() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters and the terminating zero.
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

}  // namespace platform
