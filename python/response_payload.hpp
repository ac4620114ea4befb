#pragma once
// The Payload a Python request handler returns.
//
// Converting it may take the payload over instead of copying it, which is
// only right when nothing else can see that object afterwards. A handler may
// well return a view (`result.payload` of a DecryptedResult refers to the
// payload inside `result`) or an object it keeps for later; taking those over
// would leave their owners empty. So the payload is moved only out of an
// object that owns it and that only the call itself refers to (a fresh
// `PayloadBuilder(...).build()`, the common case), and copied otherwise.
#include <pybind11/pybind11.h>

#include <utility>

#include "core/payload.hpp"

namespace Quorvane::python {

struct ResponsePayload {
    Payload value;
};

}  // namespace Quorvane::python

namespace pybind11::detail {

template <>
struct type_caster<Quorvane::python::ResponsePayload> {
    // Named like Payload in signatures and errors.
    PYBIND11_TYPE_CASTER(Quorvane::python::ResponsePayload, make_caster<Quorvane::Payload>::name);

    bool load(handle src, bool convert) {
        make_caster<Quorvane::Payload> inner;
        if (!inner.load(src, convert)) {
            return false;
        }
        // Throws pybind11's reference_cast_error for None, as Payload does.
        Quorvane::Payload& payload = cast_op<Quorvane::Payload&>(inner);
        const bool sole_owner = src.ref_count() == 1 && reinterpret_cast<instance*>(src.ptr())->owned;
        if (sole_owner) {
            value.value = std::move(payload);
        } else {
            value.value = payload;
        }
        return true;
    }

    static handle cast(const Quorvane::python::ResponsePayload& src, return_value_policy, handle parent) {
        return make_caster<Quorvane::Payload>::cast(src.value, return_value_policy::copy, parent);
    }
};

}  // namespace pybind11::detail
