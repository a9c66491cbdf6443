#pragma once
// The options of the system entity (command 3), one line each: the members
// that reach it, its option code and its value type. SystemClass declares and
// defines its members from this table, and the tests walk the same table, so
// a member, its code and its width are written down once.
//
// The caller passes one macro for each kind of access:
//   GET(get, option, type)                 read-only value
//   SET(set, option, type)                 write-only value
//   SET_GET(set, get, option, type)        value read and written
//   CALL(call, option)                     action without a value
//   BYTES(set, get, option, element)       array of elements as a byte string
// Signed values (int32_t) travel as 32-bit values and are reinterpreted.

// clang-format off
#define VELMARINE_SYSTEM_OPTIONS(GET, SET, SET_GET, CALL, BYTES)                                  \
    GET(getModule, 1, uint8_t)                                                                    \
    SET_GET(setRouter, getRouter, 2, uint8_t)                                                     \
    SET_GET(setHBInterval, getHBInterval, 3, uint8_t)                                             \
    SET_GET(setLED, getLED, 4, uint8_t)                                                           \
    SET_GET(setBootSlot, getBootSlot, 6, uint8_t)                                                 \
    GET(getVersion, 7, uint32_t)                                                                  \
    GET(getModel, 8, uint8_t)                                                                     \
    GET(getSerialNumber, 9, uint32_t)                                                             \
    CALL(save, 10)                                                                                \
    CALL(reset, 11)                                                                               \
    GET(getInputVoltage, 12, uint32_t)                                                            \
    GET(getModuleHardwareOffset, 13, uint8_t)                                                     \
    GET(getModuleBaseAddress, 14, uint8_t)                                                        \
    SET_GET(setModuleSoftwareOffset, getModuleSoftwareOffset, 15, uint8_t)                        \
    GET(getRouterAddressSetting, 16, uint8_t)                                                     \
    SET(routeToMe, 20, uint8_t)                                                                   \
    GET(getInputCurrent, 21, uint32_t)                                                            \
    GET(getUptime, 22, uint32_t)                                                                  \
    GET(getMaximumTemperature, 23, int32_t)                                                       \
    CALL(logEvents, 24)                                                                           \
    GET(getUnregulatedVoltage, 25, int32_t)                                                       \
    GET(getUnregulatedCurrent, 26, int32_t)                                                       \
    GET(getTemperature, 27, int32_t)                                                              \
    GET(getMinimumTemperature, 28, int32_t)                                                       \
    GET(getInputPowerSource, 29, uint8_t)                                                         \
    SET_GET(setInputPowerBehavior, getInputPowerBehavior, 30, uint8_t)                            \
    BYTES(setInputPowerBehaviorConfig, getInputPowerBehaviorConfig, 31, uint32_t)                 \
    BYTES(setName, getName, 32, uint8_t)                                                          \
    GET(getPowerLimit, 33, uint32_t)                                                              \
    SET_GET(setPowerLimitMax, getPowerLimitMax, 34, uint32_t)                                     \
    GET(getPowerLimitState, 35, uint32_t)                                                         \
    CALL(resetDeviceToFactoryDefaults, 37)                                                        \
    SET_GET(setLinkInterface, getLinkInterface, 38, uint8_t)                                      \
    GET(getHardwareVersion, 40, uint32_t)                                                         \
    GET(getErrors, 41, uint32_t)                                                                  \
    SET_GET(setLEDMaxBrightness, getLEDMaxBrightness, 42, uint8_t)                                \
    GET(getBuild, 43, uint32_t)                                                                   \
    GET(getProtocolFeatures, 45, uint32_t)
// clang-format on
