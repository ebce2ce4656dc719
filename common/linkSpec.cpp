/*
 * Allocates, frees and copies linkSpec records on the C heap: Create zero-fills so every field
 * except type starts at 0, Destroy also nulls the caller's pointer, and Copy duplicates the whole
 * record, union included.
 */
#include "common/linkSpec.h"

#include <stdlib.h>
#include <string.h>

linkSpec* vLinkSpec_Create(linkType type) {
    auto* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
    if (spec != nullptr) spec->type = type;
    return spec;
}

vErr vLinkSpec_Destroy(linkSpec** spec) {
    if (spec == nullptr || *spec == nullptr) return vErrParam;
    free(*spec);
    *spec = nullptr;
    return vErrNone;
}

linkSpec* vLinkSpec_Copy(const linkSpec* spec) {
    if (spec == nullptr) return nullptr;
    auto* copy = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
    if (copy != nullptr) memcpy(copy, spec, sizeof(linkSpec));
    return copy;
}
