#pragma once
/// The library's own version, and the packing of module firmware versions into one 32-bit word.
///
/// Two layouts: legacy (major in bits 31-28, minor in 27-24, patch in 23-0), used up to 2.14, and
/// current (0x2F in the top byte, then 8-bit major, minor and patch), used from 2.15 on.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Separator between the minor number and the patch number in vVersion_GetString.
#define vVERSION_PHASE "."

int vVersion_GetMajor(void);
int vVersion_GetMinor(void);
int vVersion_GetPatch(void);
/// The library version as text ("2.10.8"); built once, safe to call from any thread.
const char* vVersion_GetString(void);

/// Packs a version: the current layout from 2.15 on (major judged by its low 8 bits), else legacy.
uint32_t vVersion_Pack(uint32_t major, uint32_t minor, uint32_t patch);
/// True when v is in the legacy layout: top nibble below 2, or 2 with the next nibble below 15.
bool vVersion_IsLegacyFormat(uint32_t v);
uint32_t vVersion_ParseMajor(uint32_t v);
uint32_t vVersion_ParseMinor(uint32_t v);
uint32_t vVersion_ParsePatch(uint32_t v);
/// Writes "major.minor.patch" of v into buffer; returns snprintf's result.
int vVersion_ParseString(uint32_t v, char* buffer, uint32_t size);
/// True when version 1 is at least version 2, comparing major, minor, then patch, each by its low
/// 8 bits.
bool vVersion_IsAtLeastCompare(uint32_t major1, uint32_t minor1, uint32_t patch1, uint32_t major2,
                               uint32_t minor2, uint32_t patch2);
/// True when the library's own version is at least the given one.
bool vVersion_IsAtLeast(uint32_t major, uint32_t minor, uint32_t patch);
/// True when the library advertises the named feature ("VERSION").
bool vVersion_HasFeature(const char* name);
/// A new text listing the features ("VERSION - Version Query API"); free it with
/// vVersion_DestroyFeatureList. Null when memory runs out.
char* vVersion_GetFeatureList(void);
/// Frees a feature list and clears the pointer.
void vVersion_DestroyFeatureList(char** text);

#ifdef __cplusplus
}
#endif
