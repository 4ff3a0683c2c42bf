# The two commands of the README: `make run` and `make test`. Both install what is missing first.
CXX_COMPILER ?= clang++-16
JOBS ?= $(shell nproc)
TEST_DIR := build/test
RUN_DIR := build/release
BENCH_DIR := build/bench
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 300
TSAN_DIR := build/tsan
# The concurrency-heavy suites `make tsan` runs under ThreadSanitizer: the store's group commit,
# the broker and the node's MQTT service, the engine's delivery and replay, replication, the
# runtime, the HTTP server and long polls, the blob store, the metrics and a node's start and stop.
TSAN_TESTS := store_test mqtt_server_test mqtt_flow_test mqttsrv_test mqttsrv_service_test \
  engine_test repl_door_test repl_link_test repl_fault_test repl_adapters_test repl_blob_test \
  net_runtime_test net_stream_test net_http_server_test httpapi_stream_test blobstore_test \
  metrics_concurrency_test node_test
CMAKE_COMMON := -G Ninja -DCMAKE_CXX_COMPILER=$(CXX_COMPILER)
# One formatter version for everybody: the output differs between versions.
CLANG_FORMAT ?= clang-format-16
SOURCES = git ls-files '*.h' '*.cc' '*.cpp'

.PHONY: all bootstrap build run test tsan bench fuzz format format-check clean

all: build

bootstrap:
	@scripts/bootstrap

$(RUN_DIR)/build.ninja:
	cmake -S . -B $(RUN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNERRA_TESTS=OFF

build: bootstrap $(RUN_DIR)/build.ninja
	cmake --build $(RUN_DIR) --target nerrad -j $(JOBS)

run: build
	mkdir -p var
	$(RUN_DIR)/src/nerrad/nerrad examples/root.yaml

$(TEST_DIR)/build.ninja:
	cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DNERRA_SANITIZE=ON -DNERRA_TESTS=ON

test: bootstrap $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DNERRA_TSAN=ON -DNERRA_TESTS=ON

tsan: bootstrap $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 900 \
	  -R '^($(shell echo $(TSAN_TESTS) | tr ' ' '|'))$$'

$(BENCH_DIR)/build.ninja:
	cmake -S . -B $(BENCH_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DNERRA_TESTS=OFF -DNERRA_BENCH=ON

bench: bootstrap $(BENCH_DIR)/build.ninja
	cmake --build $(BENCH_DIR) -j $(JOBS)

$(FUZZ_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNERRA_TESTS=OFF -DNERRA_FUZZ=ON

# Runs every fuzz target for FUZZ_SECONDS each.
fuzz: bootstrap $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	@for f in $(FUZZ_DIR)/fuzz/*/fuzz_*; do \
	  [ -x "$$f" ] || continue; \
	  name=$$(basename $$f); corpus=fuzz/$${name#fuzz_}/corpus; mkdir -p $(FUZZ_DIR)/corpus-$$name; \
	  echo "fuzz: $$name for $(FUZZ_SECONDS)s"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) $(FUZZ_DIR)/corpus-$$name $$corpus || exit 1; \
	done

format: bootstrap
	$(SOURCES) | xargs $(CLANG_FORMAT) -i

# Fails, naming the files, when a source file is not formatted as `make format` leaves it.
format-check: bootstrap
	$(SOURCES) | xargs $(CLANG_FORMAT) --dry-run -Werror

clean:
	rm -rf build
