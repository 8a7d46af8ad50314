# Native work (CMake) and the R package from one place.
#   make test   build everything, run the native tests and the R tests
#   make demo   install the package under build/ and print its statistics

BUILD      := build
RLIB       := $(BUILD)/Rlib
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
ENSURE     := sh tools/ensure-packages.sh
R_ENV      := R_LIBS=$(abspath $(RLIB)) R_LIBS_USER=NONE

BASE_PACKAGES := r-base-dev r-cran-testthat cmake g++ make libgtest-dev libbenchmark-dev

BENCH_PACKAGES := r-cran-jsonlite r-cran-energy r-cran-pcapp r-cran-bench

.PHONY: all deps native native-fma install test test-native test-r demo bench clean

all: native install

deps:
	@$(ENSURE) $(BASE_PACKAGES)

# The main configuration builds build/Tarnwick.so against libR and the tests;
# the second compiles the same sources with FMA instructions available, so the
# bit-exact tests prove that no product is contracted into an addition.
native: deps
	cmake -S . -B $(BUILD)/native -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)/native -j $(JOBS)
	cp $(BUILD)/native/Tarnwick.so $(BUILD)/Tarnwick.so

native-fma: deps
	cmake -S . -B $(BUILD)/native-fma -DCMAKE_BUILD_TYPE=Release -DTARNWICK_FMA=ON \
	  -DTARNWICK_WITH_R=OFF >/dev/null
	cmake --build $(BUILD)/native-fma -j $(JOBS)

install: deps
	mkdir -p $(RLIB)
	R CMD INSTALL --no-multiarch --clean --library=$(RLIB) . >$(BUILD)/install.log 2>&1 \
	  || { cat $(BUILD)/install.log; exit 1; }

test-native: native native-fma
	cd $(BUILD)/native && ctest --output-on-failure -j $(JOBS)
	cd $(BUILD)/native-fma && ctest --output-on-failure -j $(JOBS)

test-r: install
	$(R_ENV) Rscript tools/run-r-tests.R

test: test-native test-r

demo: install
	$(R_ENV) Rscript tools/demo.R

# Calibration study of independence_test: size and power by simulation, one
# table and man/figures/validation.png.  Not part of make test; its size is set
# by TARNWICK_VALIDATE_REPS and TARNWICK_VALIDATE_CORES.
.PHONY: validate
validate: install
	$(R_ENV) Rscript tools/validate.R man/figures/validation.png $(BUILD)/validate/validation.csv

# Native benchmarks (library against the straightforward form) and R peers;
# one table at the end.  Not part of make test.
bench: deps install
	@$(ENSURE) $(BENCH_PACKAGES)
	cmake -S . -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BENCHMARKS=ON \
	  -DTARNWICK_TESTS=OFF -DTARNWICK_WITH_R=OFF >/dev/null
	cmake --build $(BUILD)/bench -j $(JOBS)
	$(BUILD)/bench/tarnwick_bench --benchmark_out=$(BUILD)/bench/native.json \
	  --benchmark_out_format=json $(BENCH_ARGS)
	for script in bench/peers_*.R; do [ -f "$$script" ] || continue; \
	  $(R_ENV) Rscript "$$script" $(BUILD)/bench/$$(basename $$script .R).csv || exit 1; done
	Rscript bench/report.R $(BUILD)/bench/native.json $(BUILD)/bench/peers_*.csv

clean:
	rm -rf $(BUILD)
