// A small Hardhat 2 project pointed at a running node (VANTOREL_RPC_URL, VANTOREL_KEY). It
// compiles web/contracts with the solc npm package instead of downloading a compiler, and
// keeps its artifacts and cache in VANTOREL_HARDHAT_OUT so the checkout stays clean.
const path = require('node:path');
const os = require('node:os');
const { subtask } = require('hardhat/config');
const { TASK_COMPILE_SOLIDITY_GET_SOLC_BUILD } = require('hardhat/builtin-tasks/task-names');
require('@nomicfoundation/hardhat-ethers');

const kSolcVersion = '0.8.26';

subtask(TASK_COMPILE_SOLIDITY_GET_SOLC_BUILD, async (args, hre, runSuper) => {
  if (args.solcVersion !== kSolcVersion) return runSuper();
  return {
    compilerPath: require.resolve('solc/soljson.js'),
    isSolcJs: true,
    version: kSolcVersion,
    longVersion: require('solc').version().replace(/\.Emscripten.*$/, ''),
  };
});

const out = process.env.VANTOREL_HARDHAT_OUT ?? path.join(os.tmpdir(), 'vantorel-hardhat');

module.exports = {
  solidity: { version: kSolcVersion, settings: { optimizer: { enabled: true, runs: 200 } } },
  defaultNetwork: 'vantorel',
  networks: {
    vantorel: {
      url: process.env.VANTOREL_RPC_URL ?? 'http://127.0.0.1:8000',
      chainId: 787878,
      accounts: process.env.VANTOREL_KEY ? [process.env.VANTOREL_KEY] : [],
    },
  },
  // The project root is the checkout, so the contracts page's sources count as the project's.
  paths: {
    root: path.join(__dirname, '..', '..', '..'),
    sources: path.join(__dirname, '..', '..', '..', 'web', 'contracts'),
    artifacts: path.join(out, 'artifacts'),
    cache: path.join(out, 'cache'),
  },
};
