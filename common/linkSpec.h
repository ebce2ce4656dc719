#pragma once
/// Transport kinds and the record that names one module.

#include <stdint.h>

#include "common/vError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum linkType {
    linkTypeInvalid = 0,  ///< no transport
    linkTypeUSB = 1,      ///< module on USB
    linkTypeTCPIP = 2,    ///< module reached by a direct TCP connection
    linkTypeSerial = 3,   ///< module on a serial port
    linkTypeVEther = 4,   ///< module on the network, through the link broker
} linkType;

/// Names one module: its transport, identity and where to reach it.
typedef struct linkSpec {
    linkType type;
    uint32_t serialNumber;
    uint32_t module;              ///< module address (8 bits)
    uint32_t router;              ///< address of the router module it is reached through (8 bits)
    uint32_t routerSerialNumber;  ///< serial number of that router module
    uint32_t model;               ///< model code (8 bits)
    union {
        struct {
            uint32_t ipAddress;  ///< network byte order
            uint16_t ipPort;
        };
        struct {
            uint32_t baudRate;
            char portName[100];
        };
    };
} linkSpec;

/// A zeroed record of the given type; null when memory runs out.
linkSpec* vLinkSpec_Create(linkType type);
/// Frees the record and clears the pointer; vErrParam when the referenced pointer is null.
vErr vLinkSpec_Destroy(linkSpec** spec);
/// A new copy of the whole record; null for a null source or when memory runs out.
linkSpec* vLinkSpec_Copy(const linkSpec* spec);

#ifdef __cplusplus
}
#endif
