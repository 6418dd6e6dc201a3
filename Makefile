# The two commands of the project: `make test` (everything CI runs) and `make demo`.
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build build-asan build-release test test-default test-asan test-release demo bench bench-callgrind screenshot format clean

all: build

bootstrap:
	@scripts/bootstrap

build: bootstrap
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

build-asan: bootstrap
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

test-default: build
	@ctest --preset default -j $(JOBS)

test-asan: build-asan
	@ctest --preset asan -j $(JOBS)

# The optimized build the benchmarks use, every suite run on it too: optimizations must not
# change what the driver and the models do.
build-release: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test-release: build-release
	@ctest --preset release -j $(JOBS)

.PHONY: build-fuzz test-fuzz fuzz
build-fuzz: bootstrap
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

# Every fuzz target for a short bounded time (fuzz/CMakeLists.txt).
test-fuzz: build-fuzz
	@ctest --preset fuzz -j $(JOBS)

test: test-default test-asan test-release test-fuzz

# Longer fuzzing: every target (or those of FUZZ_TARGETS) for FUZZ_SECONDS at once.
FUZZ_SECONDS ?= 600
FUZZ_TARGETS ?=
fuzz: build-fuzz
	@fuzz/run --seconds $(FUZZ_SECONDS) $(FUZZ_TARGETS)

demo: build
	@build/default/tools/vrnic/vrnic run --capture build/demo.pcap

# Benchmarks of the data path and the simulation, from the release build (docs/performance.md).
bench: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target vrnic_benchmarks
	@mkdir -p build/bench
	@build/release/bench/vrnic_benchmarks --benchmark_out=build/bench/results.json --benchmark_out_format=json
	@bench/plot.py build/bench/results.json build/bench/cost_per_frame.png

# Instructions per frame of the transmit and receive paths, counted by callgrind.
bench-callgrind: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target vrnic_frames
	@bench/callgrind.py build/release/bench/vrnic_frames build/bench

# The setup library's dialog as Wine draws it on a virtual X display, saved as docs/vridlg-dialog.png.
screenshot: build
	@VRIDLG_SCREENSHOT=docs/vridlg-dialog.png setup/tests/run-under-wine build/default/setup \
	  build/default/setup/bin/vridlg_screenshot.exe

format:
	@git ls-files '*.h' '*.cc' | xargs clang-format -i

clean:
	@rm -rf build

# The long reliability campaigns (docs/reliability.md): the soak with a million frames and
# more, the hostile controller for longer, and the whole initialization fault sweep; their
# figures go to build/campaigns.txt.
SOAK_FRAMES ?= 1200000
HOSTILE_ROUNDS ?= 3000
.PHONY: soak
soak: build
	@rm -f build/campaigns.txt
	@VRNIC_SOAK_FRAMES=$(SOAK_FRAMES) VRNIC_HOSTILE_ROUNDS=$(HOSTILE_ROUNDS) VRNIC_SWEEP_ALL=1 \
	  VRNIC_CAMPAIGN_REPORT=$(CURDIR)/build/campaigns.txt \
	  ctest --preset default -j $(JOBS) --timeout 3600 \
	  -R 'Soak|HostileControllerCampaign|InitializationFaultSweep'
	@grep -h '^\[' build/campaigns.txt
