#pragma once
// The system entity (command 3): identity, addresses, version, name and power
// values of a module. Each member is one option read or written; the members
// come from the table in SystemOptions.h.

#include "lib/object/Entity.h"
#include "lib/object/SystemOptions.h"

namespace Corvane {
namespace Velmarine {

class SystemClass : public EntityClass {
public:
    void init(Module* module, uint8_t index);

#define VELMARINE_SYSTEM_GET(get, option, T) aErr get(T* value);
#define VELMARINE_SYSTEM_SET(set, option, T) aErr set(T value);
#define VELMARINE_SYSTEM_SET_GET(set, get, option, T)                                                                  \
    VELMARINE_SYSTEM_SET(set, option, T)                                                                               \
    VELMARINE_SYSTEM_GET(get, option, T)
#define VELMARINE_SYSTEM_CALL(call, option) aErr call();
    // Arrays: the set takes `count` elements, the get up to `capacity` and
    // reports in `count` how many came.
#define VELMARINE_SYSTEM_BYTES(set, get, option, T)                                                                    \
    aErr set(const T* values, uint32_t count);                                                                         \
    aErr get(T* values, uint32_t capacity, uint32_t* count);
    VELMARINE_SYSTEM_OPTIONS(VELMARINE_SYSTEM_GET, VELMARINE_SYSTEM_SET, VELMARINE_SYSTEM_SET_GET,
                             VELMARINE_SYSTEM_CALL, VELMARINE_SYSTEM_BYTES)
#undef VELMARINE_SYSTEM_GET
#undef VELMARINE_SYSTEM_SET
#undef VELMARINE_SYSTEM_SET_GET
#undef VELMARINE_SYSTEM_CALL
#undef VELMARINE_SYSTEM_BYTES

private:
    aErr getValue(uint8_t option, uint8_t* value);
    aErr getValue(uint8_t option, uint32_t* value);
    aErr getValue(uint8_t option, int32_t* value);
    aErr setValue(uint8_t option, uint8_t value);
    aErr setValue(uint8_t option, uint32_t value);
    template <class T> aErr setArray(uint8_t option, const T* values, uint32_t count);
    template <class T> aErr getArray(uint8_t option, T* values, uint32_t capacity, uint32_t* count);
};

} // namespace Velmarine
} // namespace Corvane
