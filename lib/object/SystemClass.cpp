// SystemClass: one option code per member, from the table in SystemOptions.h.

#include "lib/object/SystemClass.h"

namespace Corvane {
namespace Velmarine {

void SystemClass::init(Module* module, uint8_t index) {
    // Binds this object to the module as entity class 3, the system entity, at the given index.
    EntityClass::init(module, 3, index);
}

aErr SystemClass::getValue(uint8_t option, uint8_t* value) {
    return getUEI8(option, value);
}

aErr SystemClass::getValue(uint8_t option, uint32_t* value) {
    return getUEI32(option, value);
}

// Signed quantities (temperatures, unregulated voltage and current) travel as
// 32-bit values.
aErr SystemClass::getValue(uint8_t option, int32_t* value) {
    if (!value) return aErrParam;
    uint32_t raw = 0;
    aErr err = getUEI32(option, &raw);
    // A stale-stream result still delivers a value, so it is copied as well; any other error
    // leaves *value untouched. The bits are reinterpreted, so raw 0xFFFFFFF6 becomes -10.
    if (err == aErrNone || err == aErrStreamStale) *value = static_cast<int32_t>(raw);
    return err;
}

aErr SystemClass::setValue(uint8_t option, uint8_t value) {
    return setUEI8(option, value);
}

aErr SystemClass::setValue(uint8_t option, uint32_t value) {
    return setUEI32(option, value);
}

// Arrays travel as their elements' bytes in memory order of a little-endian
// host, each element least significant byte first.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "arrays are sent in host order");

template <class T> aErr SystemClass::setArray(uint8_t option, const T* values, uint32_t count) {
    // An empty array may come with a null pointer; the byte length is the element size times
    // count, so three uint32_t elements go out as 12 bytes.
    if (count && !values) return aErrParam;
    return setUEIBytes(option, reinterpret_cast<const uint8_t*>(values), static_cast<uint32_t>(sizeof(T) * count));
}

template <class T> aErr SystemClass::getArray(uint8_t option, T* values, uint32_t capacity, uint32_t* count) {
    // capacity counts elements and is turned into bytes for the read; count, as filled by
    // getUEIBytes, is then passed with sizeof(T) to getUEIBytesCheck, whose result is returned.
    if (!values || !count || capacity == 0) return aErrParam;
    const auto bytes = static_cast<uint32_t>(sizeof(T) * capacity);
    if (aErr err = getUEIBytes(option, reinterpret_cast<uint8_t*>(values), bytes, count)) return err;
    return getUEIBytesCheck(count, sizeof(T));
}

// Each GET line of the table becomes a member that forwards to the getValue overload picked by its
// type; GET(getTemperature, 27, int32_t) yields getTemperature(int32_t*), which calls the signed
// overload with option 27.
#define VELMARINE_SYSTEM_GET(get, option, T)                                                                           \
    aErr SystemClass::get(T* value) {                                                                                  \
        return getValue(option, value);                                                                                \
    }
// SET lines forward to the setValue overload of their type, so routeToMe(uint8_t) writes one byte
// under option 20.
#define VELMARINE_SYSTEM_SET(set, option, T)                                                                           \
    aErr SystemClass::set(T value) {                                                                                   \
        return setValue(option, value);                                                                                \
    }
// SET_GET emits both halves under one option, as setLED and getLED under option 4.
#define VELMARINE_SYSTEM_SET_GET(set, get, option, T)                                                                  \
    VELMARINE_SYSTEM_SET(set, option, T)                                                                               \
    VELMARINE_SYSTEM_GET(get, option, T)
// CALL lines become members without arguments that trigger their option through callUEI, as save
// with option 10.
#define VELMARINE_SYSTEM_CALL(call, option)                                                                            \
    aErr SystemClass::call() {                                                                                         \
        return callUEI(option);                                                                                        \
    }
// BYTES lines give an array setter and getter over setArray and getArray, with uint8_t elements
// for the name and uint32_t elements for the power behaviour configuration.
#define VELMARINE_SYSTEM_BYTES(set, get, option, T)                                                                    \
    aErr SystemClass::set(const T* values, uint32_t count) {                                                           \
        return setArray(option, values, count);                                                                        \
    }                                                                                                                  \
    aErr SystemClass::get(T* values, uint32_t capacity, uint32_t* count) {                                             \
        return getArray(option, values, capacity, count);                                                              \
    }
// Expanding the same table as the header keeps each definition matched to its declaration, so an
// entry's name, option and type change in SystemOptions.h only.
VELMARINE_SYSTEM_OPTIONS(VELMARINE_SYSTEM_GET, VELMARINE_SYSTEM_SET, VELMARINE_SYSTEM_SET_GET, VELMARINE_SYSTEM_CALL,
                         VELMARINE_SYSTEM_BYTES)

} // namespace Velmarine
} // namespace Corvane
