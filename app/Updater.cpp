// The orchestration object; its operations arrive with the commands that use them.
