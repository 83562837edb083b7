-- Placeholder of the platform's first migration; the migrate stand-in does the work.
SELECT 1;
