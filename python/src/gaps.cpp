// Gap filling through the EOF core. Arrays arrive C-ordered as (samples,
// points), the core's column-major (points, samples).
#include <exception>
#include <optional>
#include <string>

#include "bindings.hpp"

namespace geomodes_python {

namespace {

// Fills the missing entries of a NumPy field with the EOF core and turns the core's status codes
// into Python exceptions. fill_gaps allocates the outputs, describes the data and the options in
// two structs of raw pointers and calls the core with the GIL released. During that call on_sweep
// may be called back: it takes the GIL, runs the user's callable and stores what it raises in the
// Listener. Afterwards a stored exception goes first, then a failing status, and only then are the
// results trimmed and returned.
[[noreturn]] void throw_gaps_status(int status, int max_modes) {
    switch (status) {
    case GEOMODES_GAPS_ERR_VALIDATION:
        throw py::value_error("the validation set is invalid: give a fraction in (0, 0.5], or a "
                              "mask that marks at least one valid entry and no missing one");
    case GEOMODES_GAPS_ERR_TOO_FEW_VALID:
        throw py::value_error("too few valid entries to hold out a validation set (at least 30, "
                              "and at most half of the valid entries); give more data, or a "
                              "validation mask of your own");
    case GEOMODES_EOF_ERR_TOO_MANY_MODES:
        throw py::value_error("max_modes=" + std::to_string(max_modes) +
                              " is more than the data allow (at most 50, and at most the points "
                              "or the time steps that hold a valid value); ask for fewer");
    case GEOMODES_EOF_ERR_NOT_FINITE:
        throw py::value_error("the data hold infinite values, or the weights are negative or not "
                              "finite; mark missing values with NaN");
    default:
        // Codes shared with the other EOF calls get their message there. That function must not
        // return either, since this one is declared [[noreturn]].
        throw_eof_status(status, max_modes);
    }
}

// A Python callable that hears of every sweep; what it raises stops the
// fill through the cancel flag and is raised again once the core returns.
struct Listener {
    py::object fn;
    // Set to 1 by on_sweep and seen by the core through p.cancel, so the Listener has to outlive
    // the core call.
    volatile int cancel = 0;
    // Empty until the callable raises; from then on on_sweep does nothing and fill_gaps rethrows
    // it.
    std::exception_ptr error;
};

void on_sweep(int stage, int k, int sweep, double change, void* context) {
    Listener& l = *static_cast<Listener*>(context);
    // fill_gaps gave up the GIL before entering the core, so it must be held again before a Python
    // object is touched. It also guards l.error, which may own Python references.
    py::gil_scoped_acquire gil;
    // Sweeps may still be reported between setting the flag and the core's stop. They are dropped,
    // so the first exception is the one kept.
    if (l.error) return;
    try {
        l.fn(stage, k, sweep, change);
    } catch (...) {
        l.error = std::current_exception();
        // Atomic because another thread may be reading the flag. Relaxed order is enough: l.error
        // is not published through the flag, it is read with the GIL held.
        __atomic_store_n(&l.cancel, 1, __ATOMIC_RELAXED);
    }
}

// data (nt, nx) -> (filled (nt, nx), heldout (nt, nx) uint8, k*, errors
// (tried), sweeps (tried), final sweeps).
py::tuple fill_gaps(const py::array& data, const std::optional<Doubles>& sqrootweights,
                    int validation, double fraction, unsigned long long seed,
                    const std::optional<py::array_t<std::uint8_t, py::array::c_style>>& holdout,
                    int max_modes, double tol, int max_iter, int method, int nthreads,
                    const py::object& progress) {
    const Field x = field_of(data);
    const int nt = x.nt, nx = x.nx;
    const double* w = data_or_null(sqrootweights, nx, "sqrootweights");
    // The core sees only a pointer and a leading dimension, so a mask of another shape would be
    // read at the wrong entries or past its end.
    if (holdout && (holdout->ndim() != 2 || holdout->shape(0) != nt || holdout->shape(1) != nx))
        throw py::value_error("the validation mask must have the shape of the data");
    // One sample is one column of nx points to the core; an empty field still gets a leading
    // dimension of 1.
    const int ld = nx > 0 ? nx : 1;
    Doubles filled = fresh<double>({nt, nx});
    py::array_t<std::uint8_t, py::array::c_style> heldout({nt, nx});
    // Room for one entry per mode count tried: max_modes = 12 reserves 12, and 0 or less reserves
    // 50. It must not be smaller than the number the core tries, or its writes run past both
    // arrays.
    const int most = max_modes > 0 ? max_modes : 50;
    Doubles errors(most);
    Ints sweeps(most);
    int kstar = 0, tried = 0, last = 0;
    geomodes_eof_problem p{};
    x.into(p);
    p.sqrootweights = w;
    p.nthreads = nthreads;
    // Lives outside the block without the GIL, because copying and destroying the py::object
    // changes a Python reference count.
    Listener listener{progress, 0, nullptr};
    if (!progress.is_none()) p.cancel = &listener.cancel;
    geomodes_gaps_options o{};
    // A mask given by the caller overrides the validation argument.
    o.validation = holdout ? GEOMODES_GAPS_GIVEN : validation;
    o.fraction = fraction;
    o.seed = seed;
    o.holdout = holdout ? holdout->data() : nullptr;
    o.ldholdout = ld;
    o.max_modes = max_modes;
    o.tol = tol;
    o.max_iter = max_iter;
    o.method = method;
    o.filled = filled.mutable_data();
    o.ldfilled = ld;
    o.heldout = heldout.mutable_data();
    o.ldheldout = ld;
    o.nmodes = &kstar;
    o.ntried = &tried;
    o.validation_error = errors.mutable_data();
    o.sweeps = sweeps.mutable_data();
    o.final_sweeps = &last;
    if (!progress.is_none()) {
        o.progress = on_sweep;
        o.context = &listener;
    }
    int status;
    {
        py::gil_scoped_release release;
        status = geomodes_eof_fill_gaps(&p, &o);
    }
    // Comes before the status test, since a cancelled fill may also return an error status that
    // would hide the user's own exception.
    if (listener.error) std::rethrow_exception(listener.error);
    if (status != GEOMODES_EOF_SUCCESS) throw_gaps_status(status, max_modes);
    // Cuts both arrays from the reserved room to the counts tried: with 50 reserved and tried = 7,
    // each keeps its first 7 entries.
    errors.resize({tried});
    sweeps.resize({tried});
    return py::make_tuple(filled, heldout, kstar, errors, sweeps, last);
}

} // namespace

void register_gaps(py::module_& m) {
    m.def("fill_gaps", &fill_gaps, py::arg("data"), py::arg("sqrootweights"), py::arg("validation"),
          py::arg("fraction"), py::arg("seed"), py::arg("holdout"), py::arg("max_modes"),
          py::arg("tol"), py::arg("max_iter"), py::arg("method"), py::arg("nthreads"),
          py::arg("progress") = py::none(),
          "geomodes_eof_fill_gaps on C-ordered (samples, points) data, NaN marking the missing "
          "entries: (filled, held-out mask, k*, validation errors, sweeps, final sweeps). "
          "progress(stage, k, sweep, change), when given, is called after every sweep; what it "
          "raises stops the fill and is raised again.");
    m.attr("GAPS_RANDOM") = int(GEOMODES_GAPS_RANDOM);
    m.attr("GAPS_CLOUDS") = int(GEOMODES_GAPS_CLOUDS);
    m.attr("GAPS_SUBSPACE") = int(GEOMODES_GAPS_SUBSPACE);
    m.attr("GAPS_FULL") = int(GEOMODES_GAPS_FULL);
}

} // namespace geomodes_python
