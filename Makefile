# Builds the native library and the R package and runs every test suite.
#   make demo       install the R package and run a demonstration on Fashion-MNIST
#   make install    install the R package into your own R library (R_INSTALL_LIBRARY chooses another)
#   make test       configure, build and run the C++, C and R test suites (installs what is missing),
#                   the native ones again on the serial distance kernels and on every narrower
#                   kernel set this processor can stand in for
#   make test-serial  rerun the native suites of BUILD_DIR on the serial distance kernels
#   make test-kernel-sets  rerun them on AVX-512 without BW, on AVX2 alone and on AVX2 without
#                   VNNI, where the processor has more
#   make check      R CMD check --as-cran on the package tarball, with the vignette built
#   make sanitize   the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   make sanitize-thread  the same under ThreadSanitizer: any report fails the run
#   make build      build the libraries only
#   make fuzz       build the stream fuzzer with clang and run it for FUZZ_SECONDS
#                   over a copy of tests/fuzz_corpus (new crashes land in FUZZ_DIR)
#   make bench      measure against hnswlib and faiss on Fashion-MNIST, write bench/results (BENCH_ARGS adds options)
#   make bench-r    measure the R package against RcppHNSW and RcppAnnoy on Fashion-MNIST, its
#                   all-neighbours graph against RcppHNSW, BiocNeighbors and uwot, and its Seurat and
#                   BiocNeighbors routes against theirs, write bench/results
#   make bench-shards  one index against shards on a multisession plan on Fashion-MNIST, the
#                   per-vector memory and build rates, and a build of one writer of a million
#                   768-dimension vectors (about 5 GB), behind docs/scale-out.md, write bench/results
#   make bench-slurm  start a one-node Slurm cluster here, build and search shards through
#                   future.batchtools jobs, check them against multisession, stop the cluster
# Warnings are errors when WERROR=ON (the default under CI).

# Minimal systems and containers set no locale, and R CMD check warns when it
# cannot honour a UTF-8 one; C.UTF-8 is always present.
export LANG := C.UTF-8
export LC_ALL := C.UTF-8
# The test recipes filter CTest's output and keep its exit status.
SHELL := /bin/bash

# Every package the DESCRIPTION names (Imports, Suggests, LinkingTo) is read
# from it, so that new ones are covered, and installed for the tests and for
# R CMD check alike: a Suggests package that is missing only skips its tests.
# Debian names a CRAN package r-cran-<name in lower case> and a Bioconductor
# one r-bioc-<name in lower case>; the packages that come with R need nothing.
R_BUILT_IN := r base compiler datasets graphics grdevices grid methods parallel splines stats stats4 tcltk tools utils
R_BIOCONDUCTOR := biobase biocgenerics biocneighbors biocparallel biocsingular delayedarray iranges s4vectors \
  singlecellexperiment summarizedexperiment
DESCRIPTION_NAMES := $(shell awk '/^[^[:space:]]/ { field = $$0; sub(/:.*/, "", field); \
  keep = field == "Imports" || field == "Suggests" || field == "LinkingTo"; sub(/^[^:]*:/, "") } \
  keep { print }' DESCRIPTION | tr ',' '\n' | sed 's/^[[:space:]]*//' | grep -o -E '^[A-Za-z][A-Za-z0-9.]*' | \
  tr '[:upper:]' '[:lower:]')
DESCRIPTION_PACKAGES := $(foreach name,$(filter-out $(R_BUILT_IN),$(DESCRIPTION_NAMES)),\
  $(if $(filter $(name),$(R_BIOCONDUCTOR)),r-bioc-$(name),r-cran-$(name)))
R_PACKAGES := $(sort r-base-dev r-cran-cpp11 r-cran-cli r-cran-testthat r-cran-roxygen2 r-cran-withr \
  r-cran-future r-cran-future.apply r-cran-parallelly r-cran-knitr r-cran-rmarkdown pandoc $(DESCRIPTION_PACKAGES))
DEBIAN_PACKAGES := cmake g++ libgtest-dev zlib1g-dev $(R_PACKAGES)
DEMO_PACKAGES := dataset-fashion-mnist
# Building vignettes needs knitr, rmarkdown and pandoc; R CMD check runs
# checkbashisms (devscripts) over configure and cleanup, and qpdf over the
# PDF files it finds.
CHECK_PACKAGES := $(sort $(DEBIAN_PACKAGES) r-cran-knitr r-cran-rmarkdown pandoc devscripts qpdf)
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
THREAD_DIR ?= build-sanitize-thread
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= $(if $(CI),ON,OFF)

CMAKE_FLAGS := -DQUORVEX_WERROR=$(WERROR) -DQUORVEX_REQUIRE_TESTS=ON
R_LIBRARY := $(CURDIR)/$(BUILD_DIR)/r-library
R_TARBALL_DIR := $(CURDIR)/$(BUILD_DIR)/r-tarball

.PHONY: test test-serial test-kernel-sets r-test r-install install check check-deps demo sanitize sanitize-thread build deps demo-deps fuzz fuzz-deps clean

# Runs CTest showing each failure in full and the passes only in its closing
# summary ("N% tests passed, N tests failed out of M"), which stays.
CTEST := (set -o pipefail; ctest --output-on-failure -j $(JOBS) 2>&1 | \
  { grep -v -E '^ *(Start +[0-9]+: |[0-9]+/[0-9]+ Test +\#[0-9]+: .* +Passed +[0-9.]+ sec$$)' || true; })

test: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && $(CTEST)
	$(MAKE) --no-print-directory test-serial
	$(MAKE) --no-print-directory test-kernel-sets
	$(MAKE) --no-print-directory r-test

# The native suites once more on the portable kernels, which the set chosen
# for the processor would otherwise hide.
test-serial:
	cd $(BUILD_DIR) && export QUORVEX_TEST_KERNELS=serial && $(CTEST)

# The native suites on the narrower kernel sets, with the processor's wider
# features hidden so that each runs as on the processor it is meant for
# (AVX-512F without BW, then AVX2 alone, then AVX2 without the byte dot
# products of AVX-VNNI); a form whose hidden feature the processor lacks is
# what the default run already tested, and is left out.
test-kernel-sets:
	@flags=$$(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null || true); \
	for form in "avx512f avx512bw" "avx2 avx512f" "avx2novnni avx_vnni"; do \
	  set -- $$form; \
	  if echo " $$flags " | grep -q " $$2 "; then \
	    echo "CTest on the $$1 kernels"; \
	    (cd $(BUILD_DIR) && export QUORVEX_TEST_KERNELS=$$1 && $(CTEST)) || exit 1; \
	  else \
	    echo "CTest on the $$1 kernels left out: the processor has no $$2 to hide"; \
	  fi; \
	done

# The package is built into a tarball and installed from it into a library of
# its own, as a user would, with the vignette built so that vignette() finds
# it, then its testthat suite runs against that install.
#
# The install also makes a binary package (--build), which `make install`
# installs without compiling again, and a stamp holding a hash of the sources
# that go into the package: while they are unchanged, a later r-install (from
# `make test`, `make demo`, `make install`) reuses the build.
R_STAMP := $(R_TARBALL_DIR)/sources.sha256
R_SOURCES := DESCRIPTION NAMESPACE LICENSE configure configure.win cleanup cleanup.win R src man vignettes inst
R_SOURCES_HASH = $$(find $(R_SOURCES) -type f ! -name '*.o' ! -name '*.so' ! -name '*.dll' ! -path src/Makevars \
  2>/dev/null | LC_ALL=C sort | xargs sha256sum | sha256sum | cut -d ' ' -f 1)
r-install: deps
	@hash="$(R_SOURCES_HASH)"; \
	if [ -f $(R_STAMP) ] && [ "$$(cat $(R_STAMP))" = "$$hash" ] && [ -d $(R_LIBRARY)/davururorir ] && \
	   ls $(R_TARBALL_DIR)/davururorir_*_R_*.tar.gz > /dev/null 2>&1; then \
	  echo "The R package in $(BUILD_DIR)/r-library is up to date with its sources (built $$(date -r $(R_STAMP) '+%F %T'))"; \
	  exit 0; \
	fi; \
	set -e; \
	rm -rf $(R_TARBALL_DIR) $(R_LIBRARY); \
	mkdir -p $(R_TARBALL_DIR) $(R_LIBRARY); \
	(cd $(R_TARBALL_DIR) && MAKEFLAGS=-j$(JOBS) R CMD build --no-manual $(CURDIR)); \
	echo "Installing the R package into $(BUILD_DIR)/r-library (log in $(BUILD_DIR)/r-tarball/install.log) ..."; \
	(cd $(R_TARBALL_DIR) && MAKEFLAGS=-j$(JOBS) R CMD INSTALL --build --library=$(R_LIBRARY) davururorir_*.tar.gz \
	  > install.log 2>&1) || { cat $(R_TARBALL_DIR)/install.log; exit 1; }; \
	echo "  done"; \
	grep -E -e ' -c [^ ]+\.cpp ' $(R_TARBALL_DIR)/install.log > $(R_TARBALL_DIR)/compile-lines.txt; \
	test -s $(R_TARBALL_DIR)/compile-lines.txt; \
	if grep -v -e '-ffp-contract=off' $(R_TARBALL_DIR)/compile-lines.txt; then \
	  echo "These compile lines lack -ffp-contract=off, so distances could be fused"; exit 1; \
	fi; \
	echo "$$hash" > $(R_STAMP)

# The package of r-install, installed for the user's own R: into
# R_INSTALL_LIBRARY when given, else the first library of .libPaths() the user
# may write to, else R_LIBS_USER, which is created (R puts it in .libPaths()
# once it exists).
R_INSTALL_LIBRARY ?=
FIRST_WRITABLE_LIBRARY := writable <- .libPaths()[file.access(.libPaths(), 2) == 0]; \
  cat(if (length(writable)) writable[1] else path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$$path.sep)[[1]][1]))

install: r-install
	@library="$(R_INSTALL_LIBRARY)"; \
	if [ -z "$$library" ]; then library="$$(Rscript -e '$(FIRST_WRITABLE_LIBRARY)')" || exit 1; fi; \
	mkdir -p "$$library" && \
	echo "Installing the R package into $$library ..." && \
	{ R CMD INSTALL --library="$$library" $(R_TARBALL_DIR)/davururorir_*_R_*.tar.gz \
	  > $(R_TARBALL_DIR)/user-install.log 2>&1 || { cat $(R_TARBALL_DIR)/user-install.log; exit 1; }; } && \
	echo "  done: library(davururorir) loads it in R"

r-test: r-install
	R_LIBS=$(R_LIBRARY) Rscript tools/run_r_tests.R

# CRAN's remote checks and its clock check need the network, which a build
# machine may not have; every other check of --as-cran runs. The dependency
# check reads the index of the repositories in the option repos, so that
# option names an empty local one, through a profile of its own.
CHECK_REPOSITORY := $(CURDIR)/$(BUILD_DIR)/r-check/repository
check: check-deps
	rm -rf $(BUILD_DIR)/r-check
	mkdir -p $(BUILD_DIR)/r-check $(CHECK_REPOSITORY)/src/contrib
	: > $(CHECK_REPOSITORY)/src/contrib/PACKAGES
	echo 'options(repos = c(CRAN = "file://$(CHECK_REPOSITORY)"))' > $(BUILD_DIR)/r-check/offline.Rprofile
	cd $(BUILD_DIR)/r-check && R CMD build $(CURDIR)
	cd $(BUILD_DIR)/r-check && _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=0 \
	  R_PROFILE_USER=$(CURDIR)/$(BUILD_DIR)/r-check/offline.Rprofile \
	  MAKEFLAGS=-j$(JOBS) R CMD check --as-cran --no-manual davururorir_*.tar.gz
	@! grep -E '^Status: .*(ERROR|WARNING)' $(BUILD_DIR)/r-check/davururorir.Rcheck/00check.log

demo: demo-deps r-install
	R_LIBS=$(R_LIBRARY) DEMO_OUTPUT=$(CURDIR)/$(BUILD_DIR)/demo Rscript tools/demo.R

demo-deps:
	@$(MAKE) --no-print-directory deps DEBIAN_PACKAGES="$(DEBIAN_PACKAGES) $(DEMO_PACKAGES)"

check-deps:
	@$(MAKE) --no-print-directory deps DEBIAN_PACKAGES="$(CHECK_PACKAGES)"

sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) $(CMAKE_FLAGS) -DQUORVEX_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && $(CTEST)

# The whole native suite: a lock-order inversion shows in any test that takes
# two locks, not only in those that run threads against one another.
sanitize-thread: deps
	cmake -S . -B $(THREAD_DIR) $(CMAKE_FLAGS) -DQUORVEX_SANITIZE_THREAD=ON
	cmake --build $(THREAD_DIR) -j $(JOBS)
	cd $(THREAD_DIR) && export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 && $(CTEST)

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The corpus is copied so that the run's new inputs stay out of the source tree.
fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(CMAKE_FLAGS) -DQUORVEX_FUZZ=ON -DQUORVEX_BUILD_TESTS=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target quorvex_stream_fuzzer
	rm -rf $(FUZZ_DIR)/corpus && mkdir -p $(FUZZ_DIR)/corpus $(FUZZ_DIR)/crashes
	cp tests/fuzz_corpus/* tests/fixtures/* $(FUZZ_DIR)/corpus/
	@echo "Fuzzing the stream readers for $(FUZZ_SECONDS) s (log in $(FUZZ_DIR)/fuzz.log) ..."
	@$(FUZZ_DIR)/quorvex_stream_fuzzer -max_total_time=$(FUZZ_SECONDS) -max_len=16384 -rss_limit_mb=2048 \
	  -artifact_prefix=$(FUZZ_DIR)/crashes/ $(FUZZ_DIR)/corpus > $(FUZZ_DIR)/fuzz.log 2>&1 || \
	  { tail -n 200 $(FUZZ_DIR)/fuzz.log; echo "The failing input is in $(FUZZ_DIR)/crashes/"; exit 1; }
	@grep -E '^Done [0-9]+ runs' $(FUZZ_DIR)/fuzz.log

# libFuzzer's runtime comes in a package named after clang's major version
# (libclang-rt-14-dev for Debian 12's clang 14), read from the clang installed.
fuzz-deps:
	@$(MAKE) --no-print-directory deps DEBIAN_PACKAGES="$(DEBIAN_PACKAGES) clang"
	@major=$$(clang -dumpversion | cut -d. -f1); \
	case "$$major" in ''|*[!0-9]*) echo "Cannot read the version of clang: $$(clang -dumpversion)"; exit 1;; esac; \
	$(MAKE) --no-print-directory deps DEBIAN_PACKAGES="libclang-rt-$$major-dev"

# Installs the Debian packages that are missing, as root; otherwise says what to run.
deps:
	@missing=""; \
	for package in $(DEBIAN_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$package 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$package"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	  else \
	    echo "Missing packages:$$missing"; \
	    echo "Install them as root with: apt-get update && apt-get install -y --no-install-recommends$$missing"; \
	    exit 1; \
	  fi; \
	fi

# A Release build of its own, with the root's compile options for this library
# and hnswlib alike; the benchmark's options go in BENCH_ARGS (see bench/README.md).
BENCH_DIR ?= build-bench
# faiss's flat search runs on the BLAS the system chooses; Debian's reference
# BLAS makes it about 25 times slower than OpenBLAS, which takes precedence
# once installed.
BENCH_PACKAGES := cmake g++ zlib1g-dev libhnswlib-dev libfaiss-dev libopenblas0-pthread dataset-fashion-mnist r-base-core
BENCH_ARGS ?=
BENCH_RESULTS ?= bench/results

.PHONY: bench
bench:
	@$(MAKE) --no-print-directory deps DEBIAN_PACKAGES="$(BENCH_PACKAGES)"
	cmake -S . -B $(BENCH_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DQUORVEX_BUILD_BENCH=ON -DQUORVEX_BUILD_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS) --target quorvex_bench
	$(BENCH_DIR)/bench/quorvex_bench --results $(BENCH_RESULTS) $(BENCH_ARGS)
	Rscript bench/plot_recall.R $(BENCH_RESULTS)

# The R package as a user installs it, against the R packages users pick
# today; each library runs in an R process of its own (see bench/r_bench.R),
# then Seurat's and BiocNeighbors' own ways against this package's (see
# bench/ecosystem_bench.R).
R_BENCH_PACKAGES := r-cran-rcpphnsw r-cran-rcppannoy r-cran-uwot r-bioc-biocneighbors r-cran-seurat \
  dataset-fashion-mnist

.PHONY: bench-r
bench-r:
	@$(MAKE) --no-print-directory deps DEBIAN_PACKAGES="$(DEBIAN_PACKAGES) $(R_BENCH_PACKAGES)"
	$(MAKE) --no-print-directory r-install
	R_LIBS=$(R_LIBRARY) Rscript bench/r_bench.R $(BENCH_RESULTS)
	R_LIBS=$(R_LIBRARY) Rscript bench/ecosystem_bench.R $(BENCH_RESULTS)

# Sharded indexes against one index on worker processes of the future
# framework (WORKERS of them, 4 by default; see bench/shards_bench.R).
.PHONY: bench-shards
bench-shards:
	@$(MAKE) --no-print-directory deps DEBIAN_PACKAGES="$(DEBIAN_PACKAGES) dataset-fashion-mnist"
	$(MAKE) --no-print-directory r-install
	R_LIBS=$(R_LIBRARY) Rscript bench/shards_bench.R $(BENCH_RESULTS)
	R_LIBS=$(R_LIBRARY) Rscript bench/shards_large_build.R $(BENCH_RESULTS)
	Rscript bench/shards_plan.R $(BENCH_RESULTS)

# The sharded index through Slurm jobs: a cluster of one node (munged,
# slurmctld and slurmd on localhost) is started for the run and stopped after
# it (see bench/slurm_bench.sh); needs root. CI does not run it.
SLURM_PACKAGES := slurm-wlm munge r-cran-batchtools r-cran-future.batchtools

.PHONY: bench-slurm
bench-slurm:
	@$(MAKE) --no-print-directory deps DEBIAN_PACKAGES="$(DEBIAN_PACKAGES) $(SLURM_PACKAGES)"
	$(MAKE) --no-print-directory r-install
	R_LIBS=$(R_LIBRARY) bash bench/slurm_bench.sh $(BENCH_RESULTS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(THREAD_DIR) $(FUZZ_DIR)
