/*
 * Maps a model code to its display name by a linear scan of a fixed 16-entry table. The codes are
 * not contiguous, for example 6 to 12 are absent. Any code not found returns the string "Unknown",
 * for example 5 gives "Nodal Hub 7".
 */
#include "common/vDefs.h"

#include <array>

namespace {

struct Model {
    int code;
    const char* name;
};

constexpr std::array<Model, 16> kModels = {{
    {4, "Nodal Hub 4"},
    {5, "Nodal Hub 7"},
    {13, "Strand Ctl"},
    {14, "Strand Pro"},
    {15, "Lattice 2"},
    {16, "Lattice 4"},
    {17, "Weaver IO"},
    {18, "Weaver Mini"},
    {19, "Spindle 8"},
    {20, "Spindle 16"},
    {21, "Relay Core"},
    {22, "Relay Edge"},
    {23, "Braid Router"},
    {24, "Braid Link"},
    {25, "Coil Power"},
    {26, "Coil Sense"},
}};

}  // namespace

const char* vDefs_GetModelName(int code) {
    for (const Model& model : kModels) {
        if (model.code == code) return model.name;
    }
    return "Unknown";
}
