# make test    installs what is missing, builds with sanitizers, runs every test
# make build   optimised build of the programs in _build/release/bin
# make demo    runs the offline Eliza agent example on its input file
# make bench-agents  start-up and throughput of agent pipelines
# make bench-sessions  checking and lowering session wires, and a session's throughput

TEST_DIR    := _build/test
RELEASE_DIR := _build/release
JOBS        ?= $(shell nproc)

.PHONY: deps test build demo bench bench-agents bench-sessions clean

deps:
	bash scripts/install-deps.sh

test: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSLUICE_SANITIZE=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSLUICE_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

demo: build
	$(RELEASE_DIR)/bin/sluice-check examples/eliza.sluice
	$(RELEASE_DIR)/bin/sluice examples/eliza.sluice < examples/eliza.jsonl

bench: build
	bash bench/run.sh $(RELEASE_DIR)

bench-agents: build
	bash bench/agents.sh $(RELEASE_DIR)

bench-sessions: build
	bash bench/sessions.sh $(RELEASE_DIR)

clean:
	rm -rf _build
