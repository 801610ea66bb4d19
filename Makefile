# Thin front end over CMake presets; see scripts/.
.PHONY: demo test interop clean

demo:
	bash scripts/demo.sh

test:
	bash scripts/test.sh

# HTTP/3 interop matrix on loopback (ngtcp2's programs for now).
interop:
	bash scripts/install-deps.sh
	python3 tests/interop/run.py

clean:
	rm -rf build
