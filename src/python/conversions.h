#pragma once

// Value conversions shared by every binding file: Vector3d through pybind11's Eigen support,
// Quaternion as a four-element float64 array in x, y, z, w order.

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "math/math_types.h"

namespace pybind11::detail {

template <>
struct type_caster<Eigen::Quaterniond> {
    using Coefficients = Eigen::Matrix<double, 4, 1>;

public:
    // Named like pybind11's own Eigen vectors so signatures and stubs read as Python types:
    // any array-like of four numbers in, a float64 array of four out.
    PYBIND11_TYPE_CASTER(Eigen::Quaterniond,
                         io_name("typing.Annotated[numpy.typing.ArrayLike, numpy.float64, \"[4]\"]",
                                 "typing.Annotated[numpy.typing.NDArray[numpy.float64], \"[4]\"]"));

    bool load(handle src, bool convert) {
        type_caster<Coefficients> coefficients;
        if (!coefficients.load(src, convert)) return false;
        // Stored unchanged (x, y, z, w); quaternions are never normalised here.
        value = Eigen::Quaterniond(static_cast<const Coefficients&>(coefficients));
        return true;
    }

    static handle cast(const Eigen::Quaterniond& q, return_value_policy, handle) {
        array_t<double> out(4);
        auto view = out.mutable_unchecked<1>();
        view(0) = q.x();
        view(1) = q.y();
        view(2) = q.z();
        view(3) = q.w();
        return out.release();
    }
};

}  // namespace pybind11::detail

namespace velmar_bind {

namespace py = pybind11;

// Vector3d results are always fresh copies.
inline py::array_t<double> to_array(const Brova::Vector3d& v) {
    py::array_t<double> out(3);
    auto view = out.mutable_unchecked<1>();
    for (int i = 0; i < 3; ++i) view(i) = v[i];
    return out;
}

}  // namespace velmar_bind
