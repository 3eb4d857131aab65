// The retry stage: which outcomes another attempt may change. (RetryTest covers the attempts,
// waits and the one deadline end to end.)
#include <gtest/gtest.h>

#include "core/stages/Stages.h"

namespace {

using palvora::platform::TransportFailure;

TEST(RetryStage, RetriesOnlyWhatAnotherAttemptMayChange) {
  struct Case {
    TransportFailure failure;
    int status;
    bool retried;
  };
  const Case cases[] = {
      {TransportFailure::None, 200, false},         {TransportFailure::None, 400, false},
      {TransportFailure::None, 429, true},          {TransportFailure::None, 500, false},
      {TransportFailure::None, 503, true},          {TransportFailure::Refused, 0, true},
      {TransportFailure::TimedOut, 0, true},        {TransportFailure::Inactivity, 0, true},
      {TransportFailure::ConnectionLost, 0, true},  {TransportFailure::Deadline, 0, false},
      {TransportFailure::TooLarge, 0, false},       {TransportFailure::Cancelled, 0, false},
      {TransportFailure::InvalidRequest, 0, false},
  };
  for (const Case& c : cases) {
    palvora::platform::HttpReply reply;
    reply.failure = c.failure;
    reply.status = c.status;
    EXPECT_EQ(palvora::detail::stages::worthRetrying(reply), c.retried)
        << static_cast<int>(c.failure) << " " << c.status;
  }
}

}  // namespace
