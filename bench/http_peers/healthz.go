// The yardstick of bench/http_server_bench: a minimal Go net/http server answering the health
// route exactly as dovreld does. Usage: healthz <addr>
package main

import (
	"net/http"
	"os"
)

func main() {
	http.HandleFunc("/dovrel/healthz", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "text/plain; charset=utf-8")
		w.Header().Set("Cache-Control", "no-store")
		w.WriteHeader(200)
		w.Write([]byte("ok\n"))
	})
	if err := http.ListenAndServe(os.Args[1], nil); err != nil {
		panic(err)
	}
}
