#pragma once

// Value conversions shared by every binding file: Vector3d through pybind11's Eigen support,
// Quaternion as a four-element float64 array in x, y, z, w order.

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

// The rows of an (N, 3) array of finite or non-finite numbers (any layout, cast to float64);
// ValueError naming `what` for another shape.
inline std::vector<Brova::Vector3d> vector_rows(
    const py::array_t<double, py::array::forcecast>& array, const char* what) {
    if (array.ndim() != 2 || array.shape(1) != 3) {
        std::string shape;
        for (py::ssize_t k = 0; k < array.ndim(); ++k)
            shape += (k ? ", " : "") + std::to_string(array.shape(k));
        throw py::value_error(std::string(what) + " must be an (N, 3) array, got shape (" + shape +
                              ")");
    }
    const auto view = array.unchecked<2>();
    std::vector<Brova::Vector3d> rows;
    rows.reserve(static_cast<std::size_t>(view.shape(0)));
    for (py::ssize_t i = 0; i < view.shape(0); ++i)
        rows.emplace_back(view(i, 0), view(i, 1), view(i, 2));
    return rows;
}

// A one-dimensional array of integers, each checked by `check` (which throws) before any is
// narrowed to int.
template <class Check>
std::vector<int> index_rows(const py::array_t<long long, py::array::forcecast>& array,
                            const char* what, Check&& check) {
    if (array.ndim() != 1) {
        throw py::value_error(std::string(what) + " must be a one-dimensional list of indices");
    }
    const auto view = array.unchecked<1>();
    std::vector<int> out;
    out.reserve(static_cast<std::size_t>(view.shape(0)));
    for (py::ssize_t i = 0; i < view.shape(0); ++i) {
        check(view(i));
        out.push_back(static_cast<int>(view(i)));
    }
    return out;
}

// Vector3d results are always fresh copies.
inline py::array_t<double> to_array(const Brova::Vector3d& v) {
    py::array_t<double> out(3);
    auto view = out.mutable_unchecked<1>();
    for (int i = 0; i < 3; ++i) view(i) = v[i];
    return out;
}

// Rows of vectors as a new float64 array (N, 3).
inline py::array_t<double> rows_array(const std::vector<Brova::Vector3d>& rows) {
    py::array_t<double> out({static_cast<py::ssize_t>(rows.size()), py::ssize_t{3}});
    auto view = out.mutable_unchecked<2>();
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (int k = 0; k < 3; ++k) view(static_cast<py::ssize_t>(i), k) = rows[i][k];
    return out;
}

// Triangles of vertex indices as a new int32 array (T, 3).
inline py::array_t<std::int32_t> triangle_array(
    const std::vector<std::array<std::int32_t, 3>>& triangles) {
    py::array_t<std::int32_t> out({static_cast<py::ssize_t>(triangles.size()), py::ssize_t{3}});
    auto view = out.mutable_unchecked<2>();
    for (std::size_t i = 0; i < triangles.size(); ++i)
        for (int k = 0; k < 3; ++k) view(static_cast<py::ssize_t>(i), k) = triangles[i][k];
    return out;
}

}  // namespace velmar_bind
