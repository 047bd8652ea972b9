#pragma once
// The sandbox hub and simulated exchange on a thread of their own, for tests that run
// the service binary as a separate process.

#include <future>
#include <thread>

#include "sandbox/exchange.hpp"
#include "sandbox/hub.hpp"

namespace hl::test {

class BackgroundSandbox {
 public:
  BackgroundSandbox() {
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      hub_ = std::make_unique<sandbox::Hub>(ioc_.get_executor());
      exchange_ = std::make_unique<sandbox::Exchange>(ioc_.get_executor());
      hubURL = hub_->wsURL();
      restURL = exchange_->restURL();
      streamURL = exchange_->wsURL();
      ready.set_value();
      auto guard = asio::make_work_guard(ioc_);
      ioc_.run();
    });
    ready.get_future().wait();
  }
  ~BackgroundSandbox() {
    ioc_.stop();
    thread_.join();
  }

  // Configuration lines that point the service at the sandbox.
  std::string configLines() const {
    return "corvane_ws_url: " + hubURL + "\nhl_rest_url: " + restURL + "\nhl_ws_url: " + streamURL + "\n";
  }

  std::string hubURL, restURL, streamURL;

 private:
  asio::io_context ioc_;
  std::unique_ptr<sandbox::Hub> hub_;
  std::unique_ptr<sandbox::Exchange> exchange_;
  std::thread thread_;
};

}  // namespace hl::test
