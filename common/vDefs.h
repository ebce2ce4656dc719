#pragma once
/// Tables of the module family.

#ifdef __cplusplus
extern "C" {
#endif

/// Display name of a model code as a module reports it; "Unknown" for codes without a model.
const char* vDefs_GetModelName(int code);

#ifdef __cplusplus
}
#endif
