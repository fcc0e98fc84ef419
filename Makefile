# Entry points: `make run` runs the main job, `make test` runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-san
TSAN_BUILD ?= build-tsan

FUZZ_SECONDS ?= 30

.PHONY: deps configure build test test-normal test-san test-tsan test-fuzz fuzz run bench clean

deps:
	@tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test-normal: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# AddressSanitizer + UndefinedBehaviorSanitizer build of the tests.
test-san: deps
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DGEOMODES_SANITIZE=ON -DGEOMODES_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# ThreadSanitizer build of the tests labelled threads, and only of what they
# run (plain threads throughout: GCC's OpenMP runtime is not instrumented).
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DGEOMODES_TSAN=ON -DGEOMODES_BUILD_BENCH=OFF >/dev/null
	@targets=$$(tools/label-targets.sh $(TSAN_BUILD) threads) && \
	    cmake --build $(TSAN_BUILD) -j $(JOBS) --target $$targets
	@# OpenBLAS's own threads are not instrumented, so TSan would flag their
	@# internal hand-offs: the reference LAPACK runs in the caller's thread.
	ref=/usr/lib/$$(gcc -print-multiarch); \
	LD_LIBRARY_PATH=$$ref/lapack:$$ref/blas \
	    ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L '^threads$$'

# Each libFuzzer target for a short while (clang, ASan + UBSan).
test-fuzz: deps
	tools/run-fuzz.sh 30

test: test-normal test-san test-tsan test-fuzz

# As long as asked: make fuzz FUZZ_SECONDS=600
fuzz: deps
	tools/run-fuzz.sh $(FUZZ_SECONDS)

# The EOF analysis on the synthetic sample; press Enter at each PAUSE prompt.
# Builds only the targets it runs: a step added here adds its target to RUN_TARGETS.
RUN_TARGETS := eof_test make_sst_sample geomodes_python
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@mkdir -p run
	@[ -f run/pacific_sst_test_data.txt ] || \
	    $(BUILD)/bin/make_sst_sample run/pacific_sst_test_data.txt
	cd run && ../$(BUILD)/bin/eof_test
	cd run && PYTHONPATH=../$(BUILD)/python /usr/bin/python3 -m geomodes plot \
	    pca_eigen_test.nc eof_timeseries_test.nc -o eof_modes.png

bench: build
	$(BUILD)/bin/bench_deof
	$(BUILD)/bin/bench_eof_test
	$(BUILD)/bin/bench_eemd
	/usr/bin/python3 bench/eof/compare_numpy.py $(BUILD)
	/usr/bin/python3 bench/python/bench_eof.py $(BUILD)
	/usr/bin/python3 bench/python/binding_overhead.py $(BUILD)
	/usr/bin/python3 bench/python/bench_eemd.py $(BUILD)
	/usr/bin/python3 bench/python/bench_rotate.py $(BUILD)
	/usr/bin/python3 bench/python/bench_float32.py $(BUILD)
	/usr/bin/python3 bench/python/bench_gaps.py $(BUILD)
	/usr/bin/python3 bench/python/bench_extended.py $(BUILD)
	/usr/bin/python3 bench/python/bench_significance.py $(BUILD)
	/usr/bin/python3 bench/python/bench_mca.py $(BUILD)
	/usr/bin/python3 bench/python/bench_complex.py $(BUILD)
	/usr/bin/python3 bench/python/bench_ceemdan.py $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) build-fuzz
