// What box_cull's non_max_suppression_cv takes on its native road: the
// boxes as the float32 values np.array(box, dtype=np.float32) would hold, in
// place of the list of boxes, when each of them is four plain numbers that
// float32 holds without overflow.  The other parameters are as in a call.
#pragma once

#include <array>

#include <Python.h>

namespace tarn_detection {

constexpr const char kFloatBoxesRoad[] = "tarn_sdk.detection.box_cull.non_max_suppression_cv: float32 boxes";

using FloatBox = std::array<float, 4>;

struct FloatBoxes {
    const FloatBox* boxes;
    Py_ssize_t n;
};

}  // namespace tarn_detection
