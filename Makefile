# Builds the native library and runs every test suite.
#   make test       configure, build and run the test suites (installs what is missing)
#   make sanitize   the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   make sanitize-thread  the concurrency tests under ThreadSanitizer
#   make build      build the libraries only
# Warnings are errors when WERROR=ON (the default under CI).

DEBIAN_PACKAGES := cmake g++ libgtest-dev zlib1g-dev
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
THREAD_DIR ?= build-sanitize-thread
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= $(if $(CI),ON,OFF)

CMAKE_FLAGS := -DQUORVEX_WERROR=$(WERROR)

.PHONY: test sanitize sanitize-thread build deps clean

test: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) $(CMAKE_FLAGS) -DQUORVEX_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS)

# Only the tests that run threads against one another; the rest gain nothing.
sanitize-thread: deps
	cmake -S . -B $(THREAD_DIR) $(CMAKE_FLAGS) -DQUORVEX_SANITIZE_THREAD=ON
	cmake --build $(THREAD_DIR) -j $(JOBS)
	cd $(THREAD_DIR) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -R 'Concurren|Thread'

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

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
	    echo "Install them with: sudo apt-get install$$missing"; \
	    exit 1; \
	  fi; \
	fi

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(THREAD_DIR)
