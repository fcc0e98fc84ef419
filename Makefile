# Entry points: `make run` runs the main job, `make test` runs every test.
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-san

FUZZ_SECONDS ?= 30

.PHONY: deps build test test-normal test-san test-fuzz fuzz run bench clean

deps:
	@tools/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test-normal: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# AddressSanitizer + UndefinedBehaviorSanitizer build of the tests.
test-san: deps
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DGEOMODES_SANITIZE=ON -DGEOMODES_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# Each libFuzzer target for a short while (clang, ASan + UBSan).
test-fuzz: deps
	tools/run-fuzz.sh 30

test: test-normal test-san test-fuzz

# As long as asked: make fuzz FUZZ_SECONDS=600
fuzz: deps
	tools/run-fuzz.sh $(FUZZ_SECONDS)

run: build
	@mkdir -p run
	cd run && ../$(BUILD)/bin/grid_example

bench: build
	$(BUILD)/bin/bench_deof

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-fuzz
